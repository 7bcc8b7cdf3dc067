import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { i18n, setLocale } from '../src/i18n'
import { resetIpcForTests } from '../src/services/ipc'
import { AppSettingsModel } from '../src/settings/app-settings'
import QvAppShell from '../src/app/qv-app-shell.vue'
import QvSidebar from '../src/app/qv-sidebar.vue'
import QvWindowTitlebar from '../src/app/qv-window-titlebar.vue'
import QvSettingsPage from '../src/settings/qv-settings-page.vue'
import QvAboutDialog from '../src/update/qv-about-dialog.vue'
import type { PageId } from '../src/app/navigation'
import { useAppStore } from '../src/stores/app'
import { useAppUpdateStore, type UpdateStatus } from '../src/update/app-update-store'
import { FakeShell, flush } from './support/fake-shell'

const DISK = { name: 'root', mountPoint: '/', totalBytes: 100, availableBytes: 40, usedBytes: 60 }

// The shell's store component over one in-memory document per run.
function storeAnswers(documents: Map<string, unknown>) {
  return {
    'plugin:store|load': () => 1,
    'plugin:store|get': (args: Record<string, unknown>) => {
      const key = String(args.key)
      return documents.has(key) ? [documents.get(key), true] : [null, false]
    },
    'plugin:store|set': (args: Record<string, unknown>) => void documents.set(String(args.key), args.value),
    'plugin:store|delete': (args: Record<string, unknown>) => documents.delete(String(args.key)),
    'plugin:store|save': () => null,
  }
}

let shell: FakeShell
let wrappers: VueWrapper[] = []
beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  setLocale('en-US')
})
afterEach(() => {
  for (const wrapper of wrappers) wrapper.unmount()
  wrappers = []
  shell?.remove()
  resetIpcForTests()
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

function mountShell(pinia: Pinia): VueWrapper {
  const wrapper = mount(QvAppShell, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  wrappers.push(wrapper)
  return wrapper
}

describe('boot', () => {
  it('moves the window from the start-up screen before the settings arrive, and applies only the stored language', async () => {
    const documents = new Map<string, unknown>([['settings', AppSettingsModel.defaults('ja-JP', 1024)]])
    shell = new FakeShell({
      ...storeAnswers(documents),
      'plugin:app|version': () => '1.0.0',
      'plugin:window|show': () => null,
    })
    shell.hold('plugin:store|get')
    document.documentElement.lang = 'zh-CN'
    document.body.innerHTML =
      '<div id="app"><div class="startup-screen" data-qv-drag-region><div class="startup-content"></div></div></div>'
    const { boot } = await import('../src/boot')
    const booted = boot('')
    await flush()

    document
      .querySelector('.startup-screen')!
      .dispatchEvent(new MouseEvent('mousedown', { button: 0, detail: 1, bubbles: true }))
    expect(shell.calls('plugin:window|start_dragging')).toHaveLength(1)
    // The browser's language (en-US here) is never applied on the way.
    expect(document.documentElement.lang).toBe('zh-CN')
    expect(document.querySelector('.app-shell')).toBeNull()

    shell.answer('plugin:store|get', storeAnswers(documents)['plugin:store|get'])
    shell.settle('plugin:store|get', true, [documents.get('settings'), true])
    await booted
    expect(document.documentElement.lang).toBe('ja-JP')
    expect(document.querySelector('.app-shell')).not.toBeNull()
    expect(shell.calls('plugin:window|show')).toHaveLength(1)
    const app = document.querySelector('#app') as HTMLElement & { __vue_app__?: { unmount(): void } }
    app.__vue_app__?.unmount()
  })
})

describe('navigation and storage preparation', () => {
  let pinia: Pinia
  beforeEach(() => {
    pinia = createPinia()
    setActivePinia(pinia)
    shell = new FakeShell({
      ...storeAnswers(new Map()),
      'plugin:app|version': () => '1.0.0',
      list_disks: () => [DISK],
      // No standard folder is set on this machine.
      'plugin:path|resolve_directory': () => {
        throw 'the folder is not set'
      },
    })
  })
  const press = (wrapper: VueWrapper, page: string) => wrapper.get(`.nav-item[data-page="${page}"]`).trigger('click')

  it('shows only the page asked for last, even when an earlier page finishes preparing later', async () => {
    const wrapper = mountShell(pinia)
    await press(wrapper, 'analysis')
    await press(wrapper, 'settings')
    await vi.waitFor(() => expect(useAppStore(pinia).currentPage).toBe('settings'), { timeout: 4000 })
    shell.settle('get_system_disk', true, DISK)
    await flush()
    expect(useAppStore(pinia).currentPage).toBe('settings')
    expect(wrapper.find('.content-page[data-page="analysis"]').exists()).toBe(false)
  })

  it('reads the disks once for every storage page opened while the first preparation runs', async () => {
    const wrapper = mountShell(pinia)
    await press(wrapper, 'analysis')
    await press(wrapper, 'large-files')
    await flush()
    expect(shell.calls('get_system_disk')).toHaveLength(1)
    shell.settle('get_system_disk', true, DISK)
    await flush()
    expect(useAppStore(pinia).currentPage).toBe('large-files')
    await press(wrapper, 'duplicate-files')
    await flush()
    expect(useAppStore(pinia).currentPage).toBe('duplicate-files')
    expect(shell.calls('get_system_disk')).toHaveLength(1)
    expect(shell.calls('list_disks')).toHaveLength(1)
    expect(useAppStore(pinia).disk).toEqual(DISK)
  })
  it('prepares nothing once the shell is gone, even when its idle preloading comes due later', async () => {
    // The page's idle scheduler, run by hand: what is still scheduled runs at the end.
    const scheduled = new Map<number, () => void>()
    let next = 0
    const idle = window as unknown as Record<'requestIdleCallback' | 'cancelIdleCallback', unknown>
    const saved = [idle.requestIdleCallback, idle.cancelIdleCallback]
    idle.requestIdleCallback = (callback: () => void) => (scheduled.set(++next, callback), next)
    idle.cancelIdleCallback = (handle: number) => scheduled.delete(handle)
    try {
      const wrapper = mountShell(pinia)
      await flush()
      expect(scheduled.size).toBe(1)
      wrapper.unmount()
      wrappers = []
      for (const callback of scheduled.values()) callback()
      await flush()
      expect(shell.calls('get_system_disk')).toHaveLength(0)
    } finally {
      ;[idle.requestIdleCallback, idle.cancelIdleCallback] = saved
    }
  })
})

describe('sidebar marks', () => {
  const sidebar = (busyPages: PageId[], noticePages: PageId[], expanded: boolean) => {
    const wrapper = mount(QvSidebar, {
      props: { currentPage: 'cleanup', busyPages, noticePages, expanded },
      global: { plugins: [i18n] },
    })
    wrappers.push(wrapper)
    const item = (page: string) => wrapper.get(`.nav-item[data-page="${page}"]`)
    return {
      busy: (page: string) =>
        item(page).attributes('aria-busy') === 'true' &&
        item(page)
          .find(expanded ? '.nav-status' : '.nav-icon-status')
          .exists(),
      notice: (page: string) => item(page).find('.nav-notice').exists(),
    }
  }

  it.each([false, true])(
    'busy wins over the notice, and only secondary pages show a notice (expanded: %s)',
    (expanded) => {
      const idle = sidebar([], ['settings', 'analysis'], expanded)
      expect([idle.notice('settings'), idle.notice('analysis'), idle.busy('settings')]).toEqual([true, false, false])
      const running = sidebar(['settings', 'history', 'analysis'], ['settings', 'history'], expanded)
      expect([running.busy('settings'), running.notice('settings')]).toEqual([true, false])
      expect([running.busy('history'), running.notice('history')]).toEqual([true, false])
      expect([running.busy('analysis'), running.busy('large-files')]).toEqual([true, false])
    },
  )
})

describe('title bar', () => {
  it('releases the maximised-state watcher that becomes ready after the title bar is gone', async () => {
    shell = new FakeShell()
    const wrapper = mount(QvWindowTitlebar, {
      props: { platform: 'windows', sidebarExpanded: false },
      global: { plugins: [i18n] },
    })
    await flush()
    expect(shell.calls('plugin:window|is_maximized')).toHaveLength(1)
    wrapper.unmount()
    shell.settle('plugin:window|is_maximized', true, true)
    await flush()
    // Released: a resize no longer reads the state.
    shell.emit('window-resized', null)
    await flush()
    expect(shell.calls('plugin:window|is_maximized')).toHaveLength(1)
  })

  it('follows the state on resize while mounted', async () => {
    shell = new FakeShell({ 'plugin:window|is_maximized': () => true })
    const wrapper = mount(QvWindowTitlebar, {
      props: { platform: 'windows', sidebarExpanded: false },
      global: { plugins: [i18n] },
    })
    wrappers.push(wrapper)
    await flush()
    expect(wrapper.get('.window-control--maximize').attributes('aria-label')).toBe('Restore')
    shell.answer('plugin:window|is_maximized', () => false)
    shell.emit('window-resized', null)
    await flush()
    expect(wrapper.get('.window-control--maximize').attributes('aria-label')).toBe('Maximize')
  })
})

describe('update views', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it.each<
    [UpdateStatus, Partial<{ downloadedBytes: number; totalBytes: number | null; currentVersion: string }>, string]
  >([
    ['idle', { currentVersion: '1.0.3' }, 'Version 1.0.3'],
    ['idle', { currentVersion: '' }, 'Version Loading…'],
    ['checking', {}, 'Checking…'],
    ['upToDate', { currentVersion: '1.0.3' }, 'Version 1.0.3 · Up to date'],
    ['available', {}, 'Version 1.0.4 available'],
    ['downloading', { downloadedBytes: 426, totalBytes: 1000 }, 'Downloading · 43%'],
    ['downloading', { downloadedBytes: 426, totalBytes: null }, 'Downloading…'],
    ['downloaded', {}, 'Ready to install'],
    ['installing', {}, 'Installing…'],
    ['restartRequired', {}, 'Restart required'],
    ['restarting', {}, 'Restarting…'],
    ['error', { currentVersion: '1.0.3' }, 'Version 1.0.3'],
  ])('the About row reads, for %s %j: %s', async (status, fields, text) => {
    const update = useAppUpdateStore()
    update.$patch({ status, update: { version: '1.0.4', currentVersion: '1.0.3', date: '', notes: '' }, ...fields })
    const wrapper = mount(QvSettingsPage, {
      props: { settings: AppSettingsModel.defaults('en-US', 1024), focusRevision: 0 },
      global: { plugins: [i18n] },
    })
    wrappers.push(wrapper)
    expect(wrapper.get('.settings-about-status-text').text()).toBe(text)
    expect(wrapper.find('.settings-about-track').exists()).toBe(status === 'downloading')
  })

  const dialog = async (status: UpdateStatus, extra: Record<string, unknown> = {}) => {
    const wrapper = mount(QvAboutDialog, {
      props: {
        open: true,
        status,
        currentVersion: '1.0.3',
        version: '1.0.4',
        notes: '',
        downloadedBytes: 0,
        totalBytes: null,
        actionError: '',
        failureStage: null,
        ...extra,
      },
      global: { plugins: [i18n] },
      attachTo: document.body,
    })
    wrappers.push(wrapper)
    await flush()
    const buttons = [...document.body.querySelectorAll('.qv-about-footer button')] as HTMLButtonElement[]
    return {
      wrapper,
      footer: buttons.map((button) => `${button.textContent?.trim()}${button.disabled ? ' (disabled)' : ''}`),
    }
  }

  it.each<[UpdateStatus, Record<string, unknown>, string[]]>([
    ['idle', {}, ['Close', 'Check for Updates']],
    ['upToDate', {}, ['Close', 'Check for Updates']],
    ['error', {}, ['Close', 'Try Again']],
    ['checking', {}, ['Close (disabled)', 'Checking… (disabled)']],
    ['available', {}, ['Not Now', 'Download Update']],
    ['available', { failureStage: 'download', actionError: 'reset' }, ['Not Now', 'Try Again']],
    ['downloading', {}, ['Continue in Background']],
    ['downloaded', {}, ['Later', 'Install and Restart']],
    ['installing', {}, ['Installing update… (disabled)']],
    ['restartRequired', {}, ['Later', 'Restart Now']],
    ['restarting', {}, ['Restarting QuillVane… (disabled)']],
  ])('the dialog footer for %s %j', async (status, extra, footer) => {
    expect((await dialog(status, extra)).footer).toEqual(footer)
  })

  it('a failed check shows the service failure text; the diagnostic goes only to the log', async () => {
    const diagnostic = 'update request to https://quillvane.app/api/updates?target={{target}}&arch={{arch}} failed'
    shell = new FakeShell({ ...storeAnswers(new Map()), 'plugin:app|version': () => '1.0.3' })
    const update = useAppUpdateStore()
    const checking = update.check('en-US', true)
    await vi.waitFor(() => expect(shell.messages.map((m) => m.cmd)).toContain('plugin:updater|check'), {
      timeout: 5000,
    })
    shell.settle('plugin:updater|check', false, diagnostic)
    await checking
    expect(update.status).toBe('error')
    expect(console.warn).toHaveBeenCalledWith('[app-update] update_check_failed', { manual: true, diagnostic })
    await dialog('error')
    const text = document.body.querySelector('.qv-about-status-text')?.textContent ?? ''
    expect(text).toBe('The update service returned an unknown error')
    expect(document.body.textContent).not.toContain('{{')
  })
})
