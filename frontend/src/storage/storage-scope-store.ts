import { defineStore } from 'pinia'
import { invoke } from '../services/ipc'
import { PathService } from '../services/path'
import { FrontendLogger, LogScopes } from '../services/logger-service'
import { describeError } from '../stores/app-errors'
import {
  SettingsPersistence,
  emptyStorageScopePreferences,
  parseStorageScopePreferences,
  uniqueFolders,
  type StoragePageId,
} from '../settings/settings-persistence'
import type { DiskInfo } from '../types/ipc'

export type StandardFolderId = 'downloads' | 'documents' | 'pictures' | 'videos' | 'music'
export interface StandardFolder {
  id: StandardFolderId
  path: string
}

export const CHOOSE_FOLDER_SENTINEL = '__quillvane_choose_folder__'

export class FolderDialogService {
  /** The chosen folders: empty when the user cancels. */
  static async select(multiple: boolean, title: string, defaultPath: string): Promise<string[]> {
    const answer = await invoke<string | string[] | null>('plugin:dialog|open', {
      options: { directory: true, multiple, title, defaultPath: defaultPath || undefined },
    })
    if (answer === null || answer === undefined) return []
    return Array.isArray(answer) ? answer : [answer]
  }

  static filterExistingDirectories(paths: string[]): Promise<string[]> {
    return invoke<string[]>('filter_directory_paths', { paths })
  }
}

export class StorageScopePreferences {
  static addRecentFolder(list: readonly string[], path: string): string[] {
    return uniqueFolders([path, ...list])
  }
  static removePath(list: readonly string[], path: string): string[] {
    const key = PathService.comparisonKey(path)
    return list.filter((item) => PathService.comparisonKey(item) !== key)
  }
}

// Each standard folder by the name of the system folder it is resolved from.
const STANDARD_FOLDER_SOURCES: readonly [StandardFolderId, string][] = [
  ['downloads', 'Download'],
  ['documents', 'Document'],
  ['pictures', 'Picture'],
  ['videos', 'Video'],
  ['music', 'Audio'],
]

export class StandardFolderService {
  /** The standard folders that exist, in their fixed order; one that cannot be resolved is left out. */
  static async listAvailable(): Promise<StandardFolder[]> {
    const resolved = await Promise.all(
      STANDARD_FOLDER_SOURCES.map(async ([id, directory]) => {
        try {
          const path = await invoke<string>('plugin:path|resolve_directory', { directory })
          return typeof path === 'string' && path ? { id, path: PathService.display(path) } : null
        } catch {
          return null
        }
      }),
    )
    const folders = resolved.filter((folder): folder is StandardFolder => folder !== null)
    if (folders.length === 0) return []
    const existing = new Set(
      (await FolderDialogService.filterExistingDirectories(folders.map((folder) => folder.path))).map((path) =>
        PathService.comparisonKey(path),
      ),
    )
    return folders.filter((folder) => existing.has(PathService.comparisonKey(folder.path)))
  }
}

export function findStandardFolder(folders: readonly StandardFolder[], path: string): StandardFolder | null {
  const key = PathService.comparisonKey(path)
  return folders.find((folder) => PathService.comparisonKey(folder.path) === key) ?? null
}

const isDiskPath = (disks: readonly DiskInfo[], path: string) => {
  const key = PathService.comparisonKey(path)
  return disks.some((disk) => PathService.comparisonKey(disk.mountPoint) === key)
}

interface StorageScopeState {
  initialized: boolean
  selectedPaths: Partial<Record<StoragePageId, string>>
  recentFolders: string[]
  standardFolders: StandardFolder[]
}

// The initialisation in flight, per store instance, so concurrent callers share it.
const running = new WeakMap<object, Promise<void>>()
const scope = LogScopes.storageScope

export const useStorageScopeStore = defineStore('storage-scope', {
  state: (): StorageScopeState => ({ initialized: false, selectedPaths: {}, recentFolders: [], standardFolders: [] }),
  actions: {
    async initialize(disks: readonly DiskInfo[]): Promise<void> {
      if (this.initialized) return
      const inFlight = running.get(this)
      if (inFlight) return inFlight
      const run = Promise.all([this.restorePreferences(disks), this.loadStandardFolders()]).then(() => {
        this.initialized = true
      })
      running.set(this, run)
      try {
        await run
      } finally {
        running.delete(this)
      }
    },

    async loadStandardFolders(): Promise<void> {
      try {
        this.standardFolders = await StandardFolderService.listAvailable()
      } catch (error) {
        FrontendLogger.info(scope, 'standard_scan_folders_load_failed', { error: describeError(error) })
        this.standardFolders = []
      }
    },

    async restorePreferences(disks: readonly DiskInfo[]): Promise<void> {
      let saved: unknown
      try {
        saved = await SettingsPersistence.loadStorageScopePreferences()
      } catch (error) {
        FrontendLogger.warn(scope, 'preferences_load_failed', { error: describeError(error) })
        return
      }
      let parsed = emptyStorageScopePreferences()
      if (saved !== null && saved !== undefined) {
        try {
          parsed = parseStorageScopePreferences(saved)
        } catch (error) {
          FrontendLogger.warn(scope, 'preferences_invalid', { error: describeError(error) })
          await this.clearPersistedPreferences()
          return
        }
      }
      this.selectedPaths = parsed.selectedPaths
      this.recentFolders = parsed.recentFolders
      if (parsed.recentFolders.length === 0) return
      let existing: string[]
      try {
        existing = await FolderDialogService.filterExistingDirectories(parsed.recentFolders)
      } catch (error) {
        FrontendLogger.warn(scope, 'folder_validation_failed', { error: describeError(error) })
        return
      }
      const kept = new Set(existing.map((path) => PathService.comparisonKey(path)))
      const remaining = parsed.recentFolders.filter((path) => kept.has(PathService.comparisonKey(path)))
      if (remaining.length === parsed.recentFolders.length) return
      this.recentFolders = remaining
      const allowed = new Set(remaining.map((path) => PathService.comparisonKey(path)))
      const selected: Partial<Record<StoragePageId, string>> = {}
      for (const [page, path] of Object.entries(this.selectedPaths) as [StoragePageId, string][]) {
        if (isDiskPath(disks, path) || allowed.has(PathService.comparisonKey(path))) selected[page] = path
      }
      this.selectedPaths = selected
      await this.persist()
    },

    selectedPath(page: StoragePageId): string {
      return this.selectedPaths[page] ?? ''
    },

    async select(page: StoragePageId, path: string, disks: readonly DiskInfo[]): Promise<void> {
      const display = PathService.display(path.trim())
      if (!display) return
      this.selectedPaths = { ...this.selectedPaths, [page]: display }
      if (!isDiskPath(disks, display))
        this.recentFolders = StorageScopePreferences.addRecentFolder(this.recentFolders, display)
      await this.persist()
    },

    async removeFolder(path: string): Promise<void> {
      const key = PathService.comparisonKey(path)
      this.recentFolders = StorageScopePreferences.removePath(this.recentFolders, path)
      const selected: Partial<Record<StoragePageId, string>> = {}
      for (const [page, chosen] of Object.entries(this.selectedPaths) as [StoragePageId, string][]) {
        if (PathService.comparisonKey(chosen) !== key) selected[page] = chosen
      }
      this.selectedPaths = selected
      await this.persist()
    },

    async persist(): Promise<void> {
      try {
        await SettingsPersistence.saveStorageScopePreferences({
          selectedPaths: { ...this.selectedPaths },
          recentFolders: [...this.recentFolders],
        })
      } catch (error) {
        FrontendLogger.warn(scope, 'preferences_save_failed', { error: describeError(error) })
      }
    },

    async clearPersistedPreferences(): Promise<void> {
      this.selectedPaths = {}
      this.recentFolders = []
      try {
        await SettingsPersistence.clearStorageScopePreferences()
      } catch (error) {
        FrontendLogger.warn(scope, 'preferences_clear_failed', { error: describeError(error) })
      }
    },
  },
})
