import { KeyValueStore } from './key-value-store'
import { PathService } from '../services/path'

export const SETTINGS_STORE_FILE = 'settings.json'
const SETTINGS_KEY = 'settings'
const STORAGE_SCOPE_KEY = 'storageScopePreferences'

export type StoragePageId = 'analysis' | 'large-files' | 'duplicate-files'
const STORAGE_PAGES: readonly string[] = ['analysis', 'large-files', 'duplicate-files']
export const RECENT_FOLDER_LIMIT = 8

export interface StorageScopePreferences {
  selectedPaths: Partial<Record<StoragePageId, string>>
  recentFolders: string[]
}

export function emptyStorageScopePreferences(): StorageScopePreferences {
  return { selectedPaths: {}, recentFolders: [] }
}

/** First entry of each comparison key, display form, blank and non-text entries skipped, at most 8. */
export function uniqueFolders(list: readonly unknown[]): string[] {
  const seen = new Set<string>()
  const out: string[] = []
  for (const entry of list) {
    if (out.length >= RECENT_FOLDER_LIMIT) break
    if (typeof entry !== 'string' || !entry.trim()) continue
    const display = PathService.display(entry.trim())
    const key = PathService.comparisonKey(display)
    if (seen.has(key)) continue
    seen.add(key)
    out.push(display)
  }
  return out
}

export function parseStorageScopePreferences(value: unknown): StorageScopePreferences {
  const isObject = (v: unknown): v is Record<string, unknown> =>
    typeof v === 'object' && v !== null && !Array.isArray(v)
  if (!isObject(value)) throw new Error('Invalid storage scope preferences')
  const keys = Object.keys(value)
  if (keys.length !== 2 || !isObject(value.selectedPaths) || !Array.isArray(value.recentFolders)) {
    throw new Error('Invalid storage scope preferences')
  }
  const selectedPaths: Partial<Record<StoragePageId, string>> = {}
  for (const [page, path] of Object.entries(value.selectedPaths)) {
    if (!STORAGE_PAGES.includes(page) || typeof path !== 'string' || !path.trim()) {
      throw new Error('Invalid storage scope selection')
    }
    selectedPaths[page as StoragePageId] = PathService.display(path.trim())
  }
  const recent = value.recentFolders
  if (recent.length > RECENT_FOLDER_LIMIT || !recent.every((entry) => typeof entry === 'string' && entry.trim())) {
    throw new Error('Invalid recent storage folders')
  }
  const unique = uniqueFolders(recent)
  if (unique.length !== recent.length) throw new Error('Duplicate recent storage folders')
  return { selectedPaths, recentFolders: unique }
}

type StoreLoader = (path: string) => Promise<KeyValueStore>

/**
 * Every write and removal of "settings.json" goes through one queue, so the
 * file always ends with the last requested value; reads wait for the writes
 * queued before them.
 */
export class SettingsPersistenceService {
  private store: Promise<KeyValueStore> | null = null
  private queue: Promise<unknown> = Promise.resolve()

  constructor(private readonly loader: StoreLoader = (path) => KeyValueStore.load(path, { autoSave: false })) {}

  private handle(): Promise<KeyValueStore> {
    if (!this.store) {
      const pending = this.loader(SETTINGS_STORE_FILE)
      this.store = pending
      // A failed open is not remembered: the next operation tries again.
      pending.catch(() => {
        if (this.store === pending) this.store = null
      })
    }
    return this.store
  }

  private mutate(step: (store: KeyValueStore) => Promise<unknown>): Promise<void> {
    const run = this.queue
      .then(
        () => undefined,
        () => undefined,
      )
      .then(async () => {
        const store = await this.handle()
        await step(store)
        await store.save()
      })
    this.queue = run.catch(() => undefined)
    return run
  }

  private async read(key: string): Promise<unknown> {
    await this.queue.catch(() => undefined)
    const store = await this.handle()
    const value = await store.get(key)
    return value === undefined || value === null ? null : value
  }

  loadSettings(): Promise<unknown> {
    return this.read(SETTINGS_KEY)
  }
  saveSettings(record: unknown): Promise<void> {
    return this.mutate((store) => store.set(SETTINGS_KEY, record))
  }
  clearSettings(): Promise<void> {
    return this.mutate((store) => store.delete(SETTINGS_KEY))
  }
  loadStorageScopePreferences(): Promise<unknown> {
    return this.read(STORAGE_SCOPE_KEY)
  }
  saveStorageScopePreferences(record: StorageScopePreferences): Promise<void> {
    return this.mutate((store) => store.set(STORAGE_SCOPE_KEY, record))
  }
  clearStorageScopePreferences(): Promise<void> {
    return this.mutate((store) => store.delete(STORAGE_SCOPE_KEY))
  }
}

export const SettingsPersistence = new SettingsPersistenceService()
