import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { i18n, setLocale } from '../src/i18n'
import { resetIpcForTests } from '../src/services/ipc'
import QvStorageScopeSelect from '../src/storage/qv-storage-scope-select.vue'
import { FakeShell, flush } from './support/fake-shell'

const DISKS = [
  { name: 'System', mountPoint: '/', totalBytes: 1, availableBytes: 1, usedBytes: 0 },
  { name: 'Media', mountPoint: '/media/data', totalBytes: 1, availableBytes: 1, usedBytes: 0 },
]

let shell: FakeShell
let wrapper: VueWrapper | null = null
beforeEach(() => {
  setLocale('en-US')
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  shell = new FakeShell({ get_file_icons: () => ({ assignments: [], assets: [] }) })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  shell.remove()
  resetIpcForTests()
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

async function openPicker(props: Record<string, unknown>) {
  wrapper = mount(QvStorageScopeSelect, {
    props: { disks: DISKS, modelValue: '', ...props },
    global: { plugins: [i18n] },
    attachTo: document.body,
  })
  await wrapper.get('.qv-scope-trigger').trigger('keydown', { key: 'Enter' })
  await vi.waitFor(() => expect(document.querySelector('.qv-scope-list')).not.toBeNull())
  const options = () => [...document.querySelectorAll<HTMLElement>('.qv-scope-option')]
  return {
    wrapper,
    options,
    labels: () =>
      options().map(
        (option) =>
          `${option.textContent?.trim()}${option.dataset.removable === 'true' ? ' ×' : ''}${option.dataset.state === 'checked' ? ' ✓' : ''}`,
      ),
  }
}

describe('storage scope picker', () => {
  it('lists the chosen recent folder first, a chosen folder outside the list as a fixed option, then the disks and the dialog entry', async () => {
    const picker = await openPicker({ modelValue: '/home/u/b', recentFolders: ['/home/u/a', '/home/u/b'] })
    expect(picker.labels()).toEqual(['b × ✓', 'a ×', 'System', 'Media', 'Choose folder…'])
    expect(picker.wrapper.get('.qv-scope-trigger-label').text()).toBe('b')
    wrapper!.unmount()
    const outside = await openPicker({ modelValue: '/srv/other', recentFolders: ['/home/u/a'] })
    expect(outside.labels()).toEqual(['other ✓', 'a ×', 'System', 'Media', 'Choose folder…'])
    wrapper!.unmount()
    const disk = await openPicker({ modelValue: '/media/data/', recentFolders: ['/home/u/a'] })
    expect(disk.labels()).toEqual(['a ×', 'System', 'Media ✓', 'Choose folder…'])
    expect(disk.wrapper.get('.qv-scope-trigger-label').text()).toBe('Media')
  })

  it('removes a recent folder without picking it', async () => {
    const picker = await openPicker({ modelValue: '/', recentFolders: ['/home/u/a'] })
    picker.options()[0].querySelector<HTMLButtonElement>('.qv-scope-remove')!.click()
    await flush()
    expect(picker.wrapper.emitted('remove-folder')).toEqual([['/home/u/a']])
    expect(picker.wrapper.emitted('update:modelValue')).toBeUndefined()
  })

  it('takes a folder from the dialog only when it still exists, and a cancelled dialog changes nothing', async () => {
    const choose = async (dialog: unknown, existing: string[]) => {
      shell.answer('plugin:dialog|open', () => dialog)
      shell.answer('filter_directory_paths', () => existing)
      const picker = await openPicker({ modelValue: '/', recentFolders: [] })
      picker.options().at(-1)!.click()
      await flush()
      const emitted = picker.wrapper.emitted('update:modelValue')
      wrapper!.unmount()
      wrapper = null
      document.body.innerHTML = ''
      return emitted
    }
    expect(await choose(null, [])).toBeUndefined()
    expect(await choose('/gone', [])).toBeUndefined()
    expect(await choose('/data/photos/', ['/data/photos/'])).toEqual([['/data/photos/']])
    expect(shell.calls('plugin:dialog|open')[0].args).toEqual({
      options: { directory: true, multiple: false, title: 'Choose folder…', defaultPath: '/' },
    })
  })

  it('lets the user type a folder path where no dialog can open, checked like a chosen folder', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {})
    shell.answer('plugin:dialog|open', () => {
      throw 'no display to show the dialog on'
    })
    shell.answer('filter_directory_paths', (args) => (args.paths as string[]).filter((path) => path === '/data/photos'))
    const picker = await openPicker({ modelValue: '/', recentFolders: [] })
    picker.options().at(-1)!.click()
    await vi.waitFor(() => expect(document.querySelector('.qv-scope-path-input')).not.toBeNull())
    const input = document.querySelector<HTMLInputElement>('.qv-scope-path-input')!
    const submit = async (text: string) => {
      input.value = text
      input.dispatchEvent(new Event('input'))
      await flush()
      document.querySelector<HTMLFormElement>('.qv-scope-path-form')!.requestSubmit()
      await flush()
    }
    await submit('photos')
    expect(document.querySelector('.qv-scope-path-refused')?.textContent).toContain(
      'No folder can be used at this path',
    )
    await submit(' /data/photos ')
    expect(shell.calls('filter_directory_paths').map((call) => call.args.paths)).toEqual([['photos'], ['/data/photos']])
    expect(picker.wrapper.emitted('update:modelValue')).toEqual([['/data/photos']])
    expect(picker.wrapper.emitted('error')).toBeUndefined()
    await vi.waitFor(() => expect(document.querySelector('.qv-scope-path-input')).toBeNull())
  })
})

describe('standard folders', () => {
  it('keeps the resolved folders that exist, in their fixed order, leaving out one that cannot be resolved', async () => {
    const { StandardFolderService } = await import('../src/storage/storage-scope-store')
    const places: Record<string, string> = {
      Download: '/home/u/Downloads',
      Document: '/home/u/Documents',
      Video: '/home/u/Videos',
      Audio: '/home/u/Music',
    }
    shell.answer('plugin:path|resolve_directory', (args) => {
      const place = places[String(args.directory)]
      if (!place) throw 'the folder Picture is not set'
      return place
    })
    shell.answer('filter_directory_paths', (args) =>
      (args.paths as string[]).filter((path) => !path.endsWith('Documents')).reverse(),
    )
    expect(await StandardFolderService.listAvailable()).toEqual([
      { id: 'downloads', path: '/home/u/Downloads' },
      { id: 'videos', path: '/home/u/Videos' },
      { id: 'music', path: '/home/u/Music' },
    ])
    expect(shell.calls('filter_directory_paths')[0].args.paths).toEqual([
      '/home/u/Downloads',
      '/home/u/Documents',
      '/home/u/Videos',
      '/home/u/Music',
    ])
  })
})

describe('scope picker tooltip', () => {
  it('shows a folder scope’s whole path while the pointer is over the closed trigger, and never for a disk', async () => {
    wrapper = mount(QvStorageScopeSelect, {
      props: { disks: DISKS, modelValue: '/home/u/projects/site' },
      global: { plugins: [i18n] },
      attachTo: document.body,
    })
    const trigger = wrapper.get('.qv-scope-trigger')
    await trigger.trigger('pointerenter')
    expect(document.querySelector('.qv-scope-tooltip')?.textContent).toBe('/home/u/projects/site')
    await trigger.trigger('pointerdown')
    expect(document.querySelector('.qv-scope-tooltip')).toBeNull()
    await trigger.trigger('pointerenter')
    await wrapper.setProps({ modelValue: '/' })
    expect(document.querySelector('.qv-scope-tooltip')).toBeNull()
    await trigger.trigger('pointerenter')
    expect(document.querySelector('.qv-scope-tooltip')).toBeNull()
  })
})
