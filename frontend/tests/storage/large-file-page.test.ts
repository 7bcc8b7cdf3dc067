import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { markRaw, ref } from 'vue'
import { registerTaskSource } from '../../src/app/busy-guard'
import { i18n, setLocale } from '../../src/i18n'
import { resetIpcForTests } from '../../src/services/ipc'
import { useAppStore } from '../../src/stores/app'
import { useLargeFilesStore } from '../../src/storage/large-files-store'
import QvLargeFileRoute from '../../src/storage/qv-large-file-route.vue'
import { FakeShell, flush } from '../support/fake-shell'
import { MIB, largeFile as file, largeResult as result } from '../support/large-files'

let shell: FakeShell
let wrapper: VueWrapper | null = null
beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en-US')
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  shell = new FakeShell({
    'plugin:store|load': () => 1,
    'plugin:store|set': () => null,
    'plugin:store|save': () => null,
    get_file_icons: () => ({ assignments: [], assets: [] }),
    list_history: () => [],
    delete_files_permanently: (args) => ({
      removedPaths: args.selectedPaths,
      releasedBytes: 600 * MIB,
      failed: [],
    }),
  })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  shell.remove()
  resetIpcForTests()
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('large file page over its stores', () => {
  it('shows the store result under the saved minimum, and deletes only once no other disk task runs', async () => {
    const app = useAppStore()
    app.settings.largeFileMinimumBytes = 500 * MIB
    useLargeFilesStore().result = markRaw(result([file('a.mkv', 600 * MIB), file('b.zip', 200 * MIB)]))
    const otherTaskRuns = ref(true)
    const release = registerTaskSource('other', { page: 'analysis', busy: () => otherTaskRuns.value })
    wrapper = mount(QvLargeFileRoute, { global: { plugins: [i18n] }, attachTo: document.body })
    // The minimum comes from the settings: the smaller file is not listed.
    expect(wrapper.findAll('.large-file-row[data-path]').map((row) => row.attributes('data-path'))).toEqual([
      '/data/a.mkv',
    ])

    await wrapper.get('.large-file-row[data-path="/data/a.mkv"] .large-file-delete').trigger('click')
    await flush(2)
    const confirm = () =>
      [...document.querySelectorAll<HTMLButtonElement>('.qv-destructive-dialog-footer button')].at(-1)!
    confirm().click()
    await flush(2)
    expect(shell.calls('delete_files_permanently')).toHaveLength(0)
    expect(app.errorCode).toBe('operationBusy')

    otherTaskRuns.value = false
    confirm().click()
    await flush(4)
    expect(shell.calls('delete_files_permanently').map((call) => call.args.selectedPaths)).toEqual([['/data/a.mkv']])
    expect(wrapper.findAll('.large-file-row[data-path]')).toHaveLength(0)
    release()
  })
})
