import { invoke } from '../services/ipc'
import { FrontendLogger } from '../services/logger-service'
import type { ApplicationIcon } from '../types/ipc'

const NO_ICON = Symbol('no-icon')
type Entry = string | typeof NO_ICON

const state: { batchSize: number; cache: Map<string, Entry>; pending: Promise<void> | null } = {
  batchSize: 32,
  cache: new Map(),
  pending: null,
}

function failureText(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof error === 'string') return error
  try {
    return JSON.stringify(error)
  } catch {
    return String(error)
  }
}

/** Application icons for the life of the page: batches of 32, one request at a time. */
export const ApplicationIconLoader = {
  snapshot(paths: readonly string[]): Map<string, string> {
    const known = new Map<string, string>()
    for (const path of paths) {
      const entry = state.cache.get(path)
      if (typeof entry === 'string') known.set(path, entry)
    }
    return known
  },

  hasMissingPaths(paths: readonly string[]): boolean {
    return paths.some((path) => !state.cache.has(path))
  },

  async load(batch: readonly string[]): Promise<void> {
    try {
      const answer = await invoke<ApplicationIcon[]>('get_application_icons', { paths: batch })
      const byPath = new Map<string, string>()
      for (const icon of Array.isArray(answer) ? answer : []) {
        if (icon && typeof icon.path === 'string' && typeof icon.dataUrl === 'string' && icon.dataUrl) {
          byPath.set(icon.path, icon.dataUrl)
        }
      }
      for (const path of batch) state.cache.set(path, byPath.get(path) ?? NO_ICON)
    } catch (error) {
      FrontendLogger.warn('application-icons', 'load-failed', {
        requestedCount: batch.length,
        error: failureText(error),
      })
      for (const path of batch) state.cache.set(path, NO_ICON)
    }
  },

  async resolveIncrementally(
    paths: readonly string[],
    onUpdate?: (icons: Map<string, string>) => void,
  ): Promise<Map<string, string>> {
    const unique = [...new Set(paths)]
    if (unique.length === 0) return new Map()
    onUpdate?.(ApplicationIconLoader.snapshot(unique))
    while (ApplicationIconLoader.hasMissingPaths(unique)) {
      if (!state.pending) {
        const batch = unique.filter((path) => !state.cache.has(path)).slice(0, state.batchSize)
        const request = ApplicationIconLoader.load(batch).finally(() => {
          if (state.pending === request) state.pending = null
        })
        state.pending = request
      }
      await state.pending
      onUpdate?.(ApplicationIconLoader.snapshot(unique))
    }
    return ApplicationIconLoader.snapshot(unique)
  },

  resolve(paths: readonly string[]): Promise<Map<string, string>> {
    return ApplicationIconLoader.resolveIncrementally(paths)
  },

  /** For tests: start again with an empty cache. */
  resetForTests(): void {
    state.cache.clear()
    state.pending = null
  },
}
