// The one seam between the front end and the back end. Two transports carry the
// same calls, answers and events:
//  - inside the desktop shell, the WebKit script message handler "quillvane";
//    answers and events come back through window.__QUILLVANE_IPC__, which the
//    shell calls by script evaluation;
//  - in a browser served by `quillvane --serve`, HTTP POST /ipc/<command> with the
//    bearer token from the page's "#token=" fragment, and server-sent events on
//    GET /events?token=<token>.
// A page with neither (a static preview) has no back end: calls reject with an
// Error and subscriptions never deliver.

export type EventHandler<T = unknown> = (payload: T) => void
export type Unlisten = () => void

interface WebKitHandler {
  postMessage(message: unknown): void
}

interface ShellBridge {
  settle(id: number, ok: boolean, payload: unknown): void
  emit(event: string, payload: unknown): void
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { quillvane?: WebKitHandler } }
    __QUILLVANE_IPC__?: ShellBridge
    __QUILLVANE__?: { shell?: boolean; os?: { platform?: string; version?: string } }
  }
}

export type TransportKind = 'webkit' | 'http' | 'none'

const listeners = new Map<string, Set<EventHandler>>()

function dispatch(event: string, payload: unknown): void {
  const set = listeners.get(event)
  if (!set) return
  // Copy first: a handler may release its own subscription while we iterate.
  for (const handler of [...set]) {
    try {
      handler(payload)
    } catch (error) {
      console.error(`[frontend-ipc] event handler of ${event} threw`, error)
    }
  }
}

function webkitHandler(): WebKitHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.quillvane
}

/** The token of the browser transport, read once from the page address's fragment. */
export function tokenFromHash(hash: string): string | null {
  const text = hash.startsWith('#') ? hash.slice(1) : hash
  const value = new URLSearchParams(text).get('token')
  return value && /^[0-9a-fA-F]{16,128}$/.test(value) ? value : null
}

let cachedToken: string | null | undefined
function httpToken(): string | null {
  if (cachedToken === undefined) {
    cachedToken = typeof location === 'undefined' ? null : tokenFromHash(location.hash)
  }
  return cachedToken
}

export function transportKind(): TransportKind {
  if (webkitHandler()) return 'webkit'
  if (httpToken()) return 'http'
  return 'none'
}

/** True when a back end answers this page (desktop shell or browser transport). */
export function insideShell(): boolean {
  return transportKind() !== 'none'
}

// ---- WebKit transport ------------------------------------------------------

let nextCallId = 1
const pendingCalls = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>()

function installShellBridge(): void {
  if (typeof window === 'undefined' || window.__QUILLVANE_IPC__) return
  window.__QUILLVANE_IPC__ = {
    settle(id, ok, payload) {
      const call = pendingCalls.get(id)
      if (!call) return
      pendingCalls.delete(id)
      if (ok) call.resolve(payload ?? null)
      else call.reject(payload)
    },
    emit(event, payload) {
      dispatch(event, payload)
    },
  }
}

function invokeWebKit<T>(handler: WebKitHandler, cmd: string, args: object): Promise<T> {
  installShellBridge()
  const id = nextCallId++
  return new Promise<T>((resolve, reject) => {
    pendingCalls.set(id, { resolve: resolve as (v: unknown) => void, reject })
    try {
      handler.postMessage({ kind: 'invoke', id, cmd, args })
    } catch (error) {
      pendingCalls.delete(id)
      reject(error)
    }
  })
}

// ---- HTTP transport -------------------------------------------------------

async function invokeHttp<T>(token: string, cmd: string, args: object): Promise<T> {
  const response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    credentials: 'omit',
    cache: 'no-store',
  })
  const text = await response.text()
  let value: unknown = null
  if (text.length > 0) {
    try {
      value = JSON.parse(text)
    } catch {
      value = text
    }
  }
  if (response.ok) return value as T
  // 422 carries the command's failure value (a CommandError or a text), 404 and
  // 403 the shell's own refusal text; anything else is a transport failure.
  if (response.status === 422 || response.status === 404 || response.status === 403) throw value
  throw new Error(`IPC transport failed with HTTP ${response.status}`)
}

let eventSource: EventSource | null = null
const sourceListeners = new Map<string, (message: MessageEvent) => void>()

function attachHttpEvent(token: string, event: string): void {
  if (typeof EventSource === 'undefined') return
  if (!eventSource) eventSource = new EventSource(`/events?token=${encodeURIComponent(token)}`)
  if (sourceListeners.has(event)) return
  const listener = (message: MessageEvent) => {
    let payload: unknown = null
    try {
      payload = message.data ? JSON.parse(message.data) : null
    } catch {
      payload = message.data
    }
    dispatch(event, payload)
  }
  sourceListeners.set(event, listener)
  eventSource.addEventListener(event, listener as EventListener)
}

function detachHttpEvent(event: string): void {
  const listener = sourceListeners.get(event)
  if (eventSource && listener) eventSource.removeEventListener(event, listener as EventListener)
  sourceListeners.delete(event)
  if (eventSource && sourceListeners.size === 0) {
    eventSource.close()
    eventSource = null
  }
}

// ---- public interface -----------------------------------------------------

/**
 * Calls a back-end command by name with one argument object. Resolves to the
 * answer as plain data (null for commands without one); rejects with the
 * command's failure value unchanged.
 */
export function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  const handler = webkitHandler()
  if (handler) return invokeWebKit<T>(handler, cmd, args)
  const token = httpToken()
  if (token) return invokeHttp<T>(token, cmd, args)
  return Promise.reject(new Error(`No back end is connected; ${cmd} was not sent`))
}

/** Subscribes to a back-end event; resolves to the release function. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  let set = listeners.get(event)
  if (!set) {
    set = new Set()
    listeners.set(event, set)
  }
  const entry = handler as EventHandler
  set.add(entry)
  if (webkitHandler()) installShellBridge()
  else {
    const token = httpToken()
    if (token) attachHttpEvent(token, event)
  }
  let released = false
  const release: Unlisten = () => {
    if (released) return
    released = true
    const current = listeners.get(event)
    if (!current) return
    current.delete(entry)
    if (current.size === 0) {
      listeners.delete(event)
      detachHttpEvent(event)
    }
  }
  return Promise.resolve(release)
}

/** For tests: forget the cached token and every subscription. */
export function resetIpcForTests(): void {
  cachedToken = undefined
  listeners.clear()
  pendingCalls.clear()
  for (const event of [...sourceListeners.keys()]) detachHttpEvent(event)
}
