import { invoke } from '../services/ipc'
import { FrontendLogger } from '../services/logger-service'
import { describeError } from '../stores/app-errors'

// Shell icons of files and folders, collected from every icon shown in one
// update into calls of at most 96 requests, with items of one file type
// sharing one image and two short-lived caches of the answers.

export type FileIconKind = 'file' | 'directory'
export type FileIconMode = 'automatic' | 'generic' | 'path'
export interface FileIconRequest {
  path: string
  kind: FileIconKind
  mode: FileIconMode
}
export interface FileIconCacheEntry {
  value: string | null
  expiresAt: number
}
interface FileIconBatch {
  assignments: { path: string; kind: string; mode: string; iconKey: string }[]
  assets: { iconKey: string; dataUrl: string }[]
}

const SCOPE = 'file-icons'
const OWN_ICON_EXTENSIONS = new Set([
  'app',
  'appex',
  'bundle',
  'exe',
  'ico',
  'icns',
  'lnk',
  'plugin',
  'prefpane',
  'url',
])

export class NativeFileIconLoader {
  readonly batchSize = 96
  readonly pathCacheLimit = 2048
  readonly typeCacheLimit = 512
  readonly successfulCacheTtlMs = 300_000
  readonly failedCacheTtlMs = 15_000

  readonly pathCache = new Map<string, FileIconCacheEntry>()
  readonly typeCache = new Map<string, FileIconCacheEntry>()
  private readonly queue = new Map<string, { request: FileIconRequest; resolve: (value: string | null) => void }>()
  private readonly pending = new Map<string, Promise<string | null>>()
  private readonly pendingType = new Map<string, Promise<string | null>>()
  private flushScheduled = false

  constructor(private readonly now: () => number = Date.now) {}

  static requestKey(request: FileIconRequest): string {
    return `${request.kind}\u0000${request.mode}\u0000${request.path}`
  }

  /** The type icon an item will most likely get, or null when it may have its own. */
  static reusableTypeKey(request: FileIconRequest): string | null {
    if (request.kind === 'directory') return request.mode === 'generic' ? 'kind:folder' : null
    const parts = request.path.split(/[\\/]/)
    const name = parts[parts.length - 1] ?? ''
    const dot = name.lastIndexOf('.')
    // A leading dot counts (.gitignore is its own type); none, or a trailing one, does not.
    const extension = dot < 0 ? '' : name.slice(dot + 1).toLowerCase()
    if (!extension) return 'kind:file'
    if (OWN_ICON_EXTENSIONS.has(extension)) return null
    return `ext:${extension}`
  }

  /** The cached value: a data URL, null (known to have none), or undefined when nothing is cached. */
  peek(request: FileIconRequest): string | null | undefined {
    const key = NativeFileIconLoader.requestKey(request)
    const own = this.readCacheEntry(this.pathCache, key)
    if (own) return own.value
    const type = NativeFileIconLoader.reusableTypeKey(request)
    const shared = type ? this.readCacheEntry(this.typeCache, type) : undefined
    if (!shared) return undefined
    this.writeCacheEntry(this.pathCache, key, { ...shared }, this.pathCacheLimit)
    return shared.value
  }

  /** The icon of the request; never rejects. */
  resolve(request: FileIconRequest): Promise<string | null> {
    const known = this.peek(request)
    if (known !== undefined) return Promise.resolve(known)
    const key = NativeFileIconLoader.requestKey(request)
    const waiting = this.pending.get(key)
    if (waiting) return waiting
    const type = NativeFileIconLoader.reusableTypeKey(request)
    const sameType = type ? this.pendingType.get(type) : undefined
    if (sameType) {
      const riding = sameType.then((value) => {
        this.cacheResolvedPath(key, value)
        this.pending.delete(key)
        return value
      })
      this.pending.set(key, riding)
      return riding
    }
    const promise = new Promise<string | null>((resolve) => this.queue.set(key, { request, resolve }))
    this.pending.set(key, promise)
    if (type) {
      this.pendingType.set(type, promise)
      void promise.then(() => {
        if (this.pendingType.get(type) === promise) this.pendingType.delete(type)
      })
    }
    this.scheduleFlush()
    return promise
  }

  private scheduleFlush(): void {
    if (this.flushScheduled) return
    this.flushScheduled = true
    queueMicrotask(() => void this.flush())
  }

  private async flush(): Promise<void> {
    this.flushScheduled = false
    const taken = [...this.queue.entries()].slice(0, this.batchSize)
    if (taken.length === 0) return
    for (const [key] of taken) this.queue.delete(key)
    const requests = taken.map(([, item]) => item.request)
    let answer: unknown = null
    try {
      answer = await invoke<FileIconBatch>('get_file_icons', { requests })
    } catch (error) {
      FrontendLogger.warn(SCOPE, 'load-failed', { requestedCount: requests.length, error: describeError(error) })
    }
    const { assets, keys } = this.readAnswer(answer, requests.length)
    for (const [key, item] of taken) {
      const iconKey = keys.get(key)
      const value =
        iconKey === undefined
          ? null
          : (assets.get(iconKey) ?? this.readCacheEntry(this.typeCache, iconKey)?.value ?? null)
      this.cacheResolvedPath(key, value)
      this.pending.delete(key)
      item.resolve(value)
    }
    if (this.queue.size > 0) this.scheduleFlush()
  }

  private readAnswer(
    answer: unknown,
    requestedCount: number,
  ): { assets: Map<string, string>; keys: Map<string, string> } {
    const assets = new Map<string, string>()
    const keys = new Map<string, string>()
    if (answer === null) return { assets, keys }
    try {
      const batch = answer as FileIconBatch
      for (const asset of batch.assets) {
        if (typeof asset.iconKey !== 'string' || typeof asset.dataUrl !== 'string')
          throw new Error('asset without key or image')
        assets.set(asset.iconKey, asset.dataUrl)
        if (asset.iconKey.startsWith('ext:') || asset.iconKey.startsWith('kind:')) {
          this.writeCacheEntry(
            this.typeCache,
            asset.iconKey,
            { value: asset.dataUrl, expiresAt: this.now() + this.successfulCacheTtlMs },
            this.typeCacheLimit,
          )
        }
      }
      for (const item of batch.assignments) {
        const request = { path: item.path, kind: item.kind, mode: item.mode } as FileIconRequest
        keys.set(NativeFileIconLoader.requestKey(request), item.iconKey)
      }
    } catch (error) {
      FrontendLogger.warn(SCOPE, 'invalid-response', { requestedCount, error: describeError(error) })
    }
    return { assets, keys }
  }

  private cacheResolvedPath(key: string, value: string | null): void {
    const ttl = value === null ? this.failedCacheTtlMs : this.successfulCacheTtlMs
    this.writeCacheEntry(this.pathCache, key, { value, expiresAt: this.now() + ttl }, this.pathCacheLimit)
  }

  private readCacheEntry(map: Map<string, FileIconCacheEntry>, key: string): FileIconCacheEntry | undefined {
    const entry = map.get(key)
    if (!entry) return undefined
    map.delete(key)
    if (entry.expiresAt <= this.now()) return undefined
    map.set(key, entry)
    return entry
  }

  private writeCacheEntry(
    map: Map<string, FileIconCacheEntry>,
    key: string,
    entry: FileIconCacheEntry,
    limit: number,
  ): void {
    map.delete(key)
    map.set(key, entry)
    while (map.size > limit) map.delete(map.keys().next().value as string)
  }
}

/** The one loader of the front end. */
export const fileIconLoader = new NativeFileIconLoader()
