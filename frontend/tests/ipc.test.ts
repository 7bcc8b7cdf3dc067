import http from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { invoke, listen, resetIpcForTests, tokenFromHash, transportKind } from '../src/services/ipc'
import { FrontendLogger } from '../src/services/logger-service'
import { ExternalLinkService, safeExternalUrl, UNSUPPORTED_LINK_MESSAGE } from '../src/services/shell-services'

const TOKEN = 'ab'.repeat(32)

// A local server that speaks the browser transport: the same requests and
// status codes as the back end's --serve mode.
let server: http.Server
let base = ''
const received: { command: string; auth: string | undefined; body: unknown }[] = []

beforeAll(async () => {
  server = http.createServer((request, response) => {
    let data = ''
    request.on('data', (chunk) => (data += chunk))
    request.on('end', () => {
      const command = decodeURIComponent((request.url ?? '').replace(/^\/ipc\//, ''))
      received.push({ command, auth: request.headers.authorization, body: data ? JSON.parse(data) : null })
      const reply = (status: number, value: unknown) => {
        response.writeHead(status, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' })
        response.end(JSON.stringify(value))
      }
      if (request.headers.authorization !== `Bearer ${TOKEN}`) return reply(401, 'unauthorized')
      if (command === 'get_system_disk')
        return reply(200, { name: 'root', mountPoint: '/', totalBytes: 10, availableBytes: 4, usedBytes: 6 })
      if (command === 'reveal_in_file_manager') return reply(200, null)
      if (command === 'analyze_path')
        return reply(422, { code: 'operationBusy', details: { operation: 'analyze_path' }, retryable: true })
      if (command === 'plugin:log|log') return reply(200, null)
      return reply(404, `Command ${command} not found`)
    })
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
})
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())))
afterEach(() => {
  resetIpcForTests()
  delete window.webkit
  delete window.__QUILLVANE_IPC__
  location.hash = ''
  received.length = 0
  vi.restoreAllMocks()
})

// The page is served by the test server, as the back end serves it.
function useHttpTransport() {
  ;(window as unknown as { happyDOM: { setURL(url: string): void } }).happyDOM.setURL(`${base}/#token=${TOKEN}`)
}

describe('token', () => {
  it('is read from the fragment and must be hexadecimal', () => {
    expect(tokenFromHash(`#token=${TOKEN}`)).toBe(TOKEN)
    expect(tokenFromHash('#token=not-hex')).toBeNull()
    expect(tokenFromHash('')).toBeNull()
  })
})

describe('HTTP transport', () => {
  it('sends the command with the bearer token and resolves the answer', async () => {
    useHttpTransport()
    expect(transportKind()).toBe('http')
    await expect(invoke('get_system_disk')).resolves.toMatchObject({ mountPoint: '/' })
    await expect(invoke('reveal_in_file_manager', { path: '/tmp/a b' })).resolves.toBeNull()
    expect(received[1]).toEqual({
      command: 'reveal_in_file_manager',
      auth: `Bearer ${TOKEN}`,
      body: { path: '/tmp/a b' },
    })
  })

  it('rejects with the command error or the shell refusal unchanged', async () => {
    useHttpTransport()
    await expect(invoke('analyze_path', { path: null })).rejects.toEqual({
      code: 'operationBusy',
      details: { operation: 'analyze_path' },
      retryable: true,
    })
    await expect(invoke('no_such_command')).rejects.toBe('Command no_such_command not found')
  })

  it('hands log lines to the back end as text only', async () => {
    useHttpTransport()
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    FrontendLogger.info('application-shell', 'operation_deferred', { code: 'operationBusy' })
    await vi.waitFor(() => expect(received).toHaveLength(1))
    expect(received[0].body).toEqual({ level: 'info', message: '[application-shell] operation_deferred' })
    expect(info).toHaveBeenCalledWith('[application-shell] operation_deferred', { code: 'operationBusy' })
  })
})

describe('no back end', () => {
  it('rejects calls, logs only to the console and warns about nothing', async () => {
    expect(transportKind()).toBe('none')
    await expect(invoke('list_disks')).rejects.toBeInstanceOf(Error)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    FrontendLogger.info('settings', 'saved_settings_load_failed')
    expect(info).toHaveBeenCalledWith('[settings] saved_settings_load_failed')
    expect(warn).not.toHaveBeenCalled()
  })
})

describe('WebKit transport', () => {
  // The shell's side of the contract: postMessage in, settle/emit by script evaluation out.
  function installShell(answer: (message: { id: number; cmd: string; args: unknown }) => [boolean, unknown]) {
    const messages: unknown[] = []
    window.webkit = {
      messageHandlers: {
        quillvane: {
          postMessage(message: { kind: string; id: number; cmd: string; args: unknown }) {
            messages.push(message)
            if (message.kind !== 'invoke') return
            const [ok, payload] = answer(message)
            queueMicrotask(() => window.__QUILLVANE_IPC__!.settle(message.id, ok, payload))
          },
        },
      },
    }
    return messages
  }

  it('calls through the message handler and settles by id', async () => {
    const messages = installShell(({ cmd }) =>
      cmd === 'list_disks'
        ? [true, []]
        : [false, { code: 'invalidInput', details: { operation: cmd }, retryable: false }],
    )
    expect(transportKind()).toBe('webkit')
    const [a, b] = await Promise.allSettled([invoke('list_disks'), invoke('delete_analysis_entries', { scanId: 'x' })])
    expect(a).toEqual({ status: 'fulfilled', value: [] })
    expect(b).toMatchObject({ status: 'rejected', reason: { code: 'invalidInput' } })
    expect(messages[1]).toMatchObject({ kind: 'invoke', cmd: 'delete_analysis_entries', args: { scanId: 'x' } })
  })

  it('delivers events until released, and a failed log hand-over leaves one warning', async () => {
    installShell(({ cmd }) => (cmd === 'plugin:log|log' ? [false, 'denied'] : [true, null]))
    const payloads: unknown[] = []
    const release = await listen('analysis-progress', (payload) => payloads.push(payload))
    window.__QUILLVANE_IPC__!.emit('analysis-progress', { operationId: 1 })
    window.__QUILLVANE_IPC__!.emit('duplicate-files-groups', { groups: [] })
    release()
    window.__QUILLVANE_IPC__!.emit('analysis-progress', { operationId: 2 })
    expect(payloads).toEqual([{ operationId: 1 }])

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
    FrontendLogger.error('app-update', 'update_install_failed')
    await vi.waitFor(() => expect(warn).toHaveBeenCalledTimes(1))
    expect(warn).toHaveBeenCalledWith('[frontend-logging] native_log_failed', { level: 'error', error: 'string' })
  })
})

describe('external links', () => {
  it('accepts trimmed web and mail addresses in normalised form only', async () => {
    expect(safeExternalUrl('  https://example.org/a b  ')).toBe('https://example.org/a%20b')
    expect(safeExternalUrl('MAILTO:team@example.org')).toBe('mailto:team@example.org')
    expect(safeExternalUrl('file:///etc/passwd')).toBeNull()
    expect(safeExternalUrl('javascript:alert(1)')).toBeNull()
    expect(safeExternalUrl('/relative/path')).toBeNull()
    expect(safeExternalUrl('   ')).toBeNull()
    await expect(ExternalLinkService.open('file:///etc/passwd')).rejects.toThrow(UNSUPPORTED_LINK_MESSAGE)
  })
})
