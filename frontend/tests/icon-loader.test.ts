import { afterEach, describe, expect, it, vi } from 'vitest'
import { ApplicationIconLoader } from '../src/components/application-icon-loader'

// The desktop shell's message handler answers get_application_icons; it answers
// every path except those in `withoutIcon`, or fails the whole call.
function installShell(options: { withoutIcon?: Set<string>; fail?: boolean } = {}) {
  const requests: string[][] = []
  window.webkit = {
    messageHandlers: {
      quillvane: {
        postMessage(message: { kind: string; id: number; cmd: string; args: { paths?: string[] } }) {
          if (message.kind !== 'invoke') return
          if (message.cmd !== 'get_application_icons') {
            queueMicrotask(() => window.__QUILLVANE_IPC__!.settle(message.id, true, null))
            return
          }
          const paths = message.args.paths ?? []
          requests.push(paths)
          const answer = paths
            .filter((path) => !options.withoutIcon?.has(path))
            .map((path) => ({ path, dataUrl: `data:image/png;base64,${btoa(path)}` }))
          setTimeout(
            () => window.__QUILLVANE_IPC__!.settle(message.id, !options.fail, options.fail ? 'boom' : answer),
            0,
          )
        },
      },
    },
  }
  return requests
}

afterEach(() => {
  ApplicationIconLoader.resetForTests()
  delete window.webkit
  vi.restoreAllMocks()
})

describe('application icon loader', () => {
  it('asks in batches of 32, one at a time, and reports after each', async () => {
    const requests = installShell()
    const paths = Array.from({ length: 70 }, (_, i) => `/apps/app-${i}.exe`)
    const updates: number[] = []
    const icons = await ApplicationIconLoader.resolveIncrementally([...paths, paths[0]], (known) =>
      updates.push(known.size),
    )
    expect(requests.map((batch) => batch.length)).toEqual([32, 32, 6])
    expect(updates).toEqual([0, 32, 64, 70])
    expect(icons.size).toBe(70)
  })

  it('remembers paths without an icon and never asks for them again', async () => {
    const requests = installShell({ withoutIcon: new Set(['/apps/none.exe']) })
    const first = await ApplicationIconLoader.resolve(['/apps/none.exe', '/apps/one.exe'])
    expect([...first.keys()]).toEqual(['/apps/one.exe'])
    await ApplicationIconLoader.resolve(['/apps/none.exe'])
    expect(requests).toHaveLength(1)
  })

  it('a failed request marks its batch and logs one warning with the batch size', async () => {
    installShell({ fail: true })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const icons = await ApplicationIconLoader.resolve(['/a', '/b', '/c'])
    expect(icons.size).toBe(0)
    expect(warn).toHaveBeenCalledWith('[application-icons] load-failed', { requestedCount: 3, error: 'boom' })
  })

  it('callers share the pending request', async () => {
    const requests = installShell()
    const [a, b] = await Promise.all([
      ApplicationIconLoader.resolve(['/x', '/y']),
      ApplicationIconLoader.resolve(['/y', '/z']),
    ])
    expect(a.size + b.size).toBe(4)
    expect(requests).toEqual([['/x', '/y'], ['/z']])
  })
})
