import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { i18n } from '../src/i18n'
import { resetIpcForTests } from '../src/services/ipc'
import { NativeFileIconLoader, type FileIconRequest } from '../src/storage/native-file-icon-loader'
import { FakeShell, flush } from './support/fake-shell'

// The back end's side of get_file_icons as Part of the contract: one assignment
// per request, type keys for ordinary files and folders in generic mode, one
// asset per distinct key.
function iconKey(request: FileIconRequest): string {
  if (request.kind === 'directory') return request.mode === 'generic' ? 'kind:folder' : `path:${request.path}`
  const extension = request.path.split('.').pop() ?? ''
  return ['exe', 'lnk'].includes(extension) ? `path:${request.path}` : `ext:${extension}`
}
function answer(args: Record<string, unknown>) {
  const requests = args.requests as FileIconRequest[]
  const keys = [...new Set(requests.map(iconKey))]
  return {
    assignments: requests.map((request) => ({ ...request, iconKey: iconKey(request) })),
    assets: keys.map((key) => ({ iconKey: key, dataUrl: `data:image/png;base64,${btoa(key)}` })),
  }
}
const file = (path: string): FileIconRequest => ({ path, kind: 'file', mode: 'automatic' })

let shell: FakeShell
let now = 1_000_000
let loader: NativeFileIconLoader
beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
  now = 1_000_000
  loader = new NativeFileIconLoader(() => now)
})
afterEach(() => {
  shell?.remove()
  resetIpcForTests()
  vi.restoreAllMocks()
})

const calls = () => shell.calls('get_file_icons').map((call) => (call.args.requests as unknown[]).length)

describe('native file icon loader', () => {
  it('asks for 300 own-icon files in calls of 96, 96, 96 and 12, each after the previous answer', async () => {
    shell = new FakeShell()
    const all = Promise.all(Array.from({ length: 300 }, (_, i) => loader.resolve(file(`/apps/tool-${i}.exe`))))
    await flush()
    expect(calls()).toEqual([96])
    for (let i = 0; i < 3; i += 1) {
      shell.settle('get_file_icons', true, answer(shell.calls('get_file_icons').at(-1)!.args))
      await flush()
    }
    expect(calls()).toEqual([96, 96, 96, 12])
    shell.settle('get_file_icons', true, answer(shell.calls('get_file_icons').at(-1)!.args))
    const values = await all
    expect(values[299]).toBe(`data:image/png;base64,${btoa('path:/apps/tool-299.exe')}`)
  })

  it('lets 200 files of one type ride on the first request, then answers the type from its cache', async () => {
    shell = new FakeShell({ get_file_icons: answer })
    const values = await Promise.all(
      Array.from({ length: 200 }, (_, i) => loader.resolve(file(`/docs/paper-${i}.pdf`))),
    )
    expect(calls()).toEqual([1])
    expect(new Set(values)).toEqual(new Set([`data:image/png;base64,${btoa('ext:pdf')}`]))
    expect(loader.peek(file('/elsewhere/other.PDF'))).toBe(values[0])
    now += 299_000
    expect(await loader.resolve(file('/late/one.pdf'))).toBe(values[0])
    expect(calls()).toEqual([1])
  })

  it('never lets own-icon files or folders in automatic or path mode ride on another item', async () => {
    shell = new FakeShell({ get_file_icons: answer })
    await Promise.all([
      loader.resolve(file('/a/one.exe')),
      loader.resolve(file('/a/two.exe')),
      loader.resolve({ path: '/a/x', kind: 'directory', mode: 'automatic' }),
      loader.resolve({ path: '/a/y', kind: 'directory', mode: 'path' }),
      loader.resolve({ path: '/a/z', kind: 'directory', mode: 'generic' }),
      loader.resolve({ path: '/a/w', kind: 'directory', mode: 'generic' }),
    ])
    expect(shell.calls('get_file_icons')[0].args.requests).toHaveLength(5)
  })

  it('answers null after a failed call and asks again only once 15 seconds have passed', async () => {
    shell = new FakeShell({
      get_file_icons: () => {
        throw { code: 'operationFailed', details: {}, retryable: true }
      },
    })
    expect(await loader.resolve(file('/m/song.mp3'))).toBeNull()
    expect(console.warn).toHaveBeenCalledWith(
      '[file-icons] load-failed',
      expect.objectContaining({ requestedCount: 1 }),
    )
    now += 14_999
    expect(await loader.resolve(file('/m/song.mp3'))).toBeNull()
    expect(calls()).toEqual([1])
    shell.answer('get_file_icons', answer)
    now += 1
    expect(await loader.resolve(file('/m/song.mp3'))).toBe(`data:image/png;base64,${btoa('ext:mp3')}`)
    expect(calls()).toEqual([1, 1])
  })

  it('answers null for a request the back end leaves without an assignment, and for an unreadable answer', async () => {
    shell = new FakeShell({ get_file_icons: () => ({ assignments: [], assets: [] }) })
    expect(await loader.resolve(file('relative.txt'))).toBeNull()
    shell.answer('get_file_icons', () => ({ assignments: 'nonsense' }))
    expect(await loader.resolve(file('/x/other.txt'))).toBeNull()
    expect(console.warn).toHaveBeenCalledWith(
      '[file-icons] invalid-response',
      expect.objectContaining({ requestedCount: 1 }),
    )
  })

  it('keeps at most 2,048 request keys, evicting the least recently used', async () => {
    shell = new FakeShell({ get_file_icons: answer })
    const first = file('/k/0.exe')
    await loader.resolve(first)
    for (let i = 1; i < 2048; i += 1) await loader.resolve(file(`/k/${i}.exe`))
    expect(loader.peek(first)).not.toBeUndefined()
    await loader.resolve(file('/k/2048.exe'))
    // Reading the first one renewed it, so the second is the oldest and goes.
    expect(loader.peek(first)).not.toBeUndefined()
    expect(loader.peek(file('/k/1.exe'))).toBeUndefined()
    expect(loader.pathCache.size).toBe(2048)
  })
})

describe('native file icon component', () => {
  it('shows only the icon of the newer path when the path changes while the first is pending', async () => {
    shell = new FakeShell()
    const { default: QvNativeFileIcon } = await import('../src/storage/qv-native-file-icon.vue')
    const wrapper = mount(QvNativeFileIcon, {
      props: { path: '/p/first.exe', name: 'first.exe' },
      global: { plugins: [i18n] },
    })
    await flush()
    await wrapper.setProps({ path: '/p/second.exe', name: 'second.exe' })
    await flush()
    const [older, newer] = shell.calls('get_file_icons')
    shell.settleMessage(newer, true, answer(newer.args))
    await flush()
    shell.settleMessage(older, true, answer(older.args))
    await flush()
    expect(wrapper.get('img').attributes('src')).toBe(`data:image/png;base64,${btoa('path:/p/second.exe')}`)
    wrapper.unmount()
  })
})
