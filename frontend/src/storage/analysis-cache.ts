import { PathService } from '../services/path'
import type { AnalysisScanResult } from './records'

// The front end's cache of analysed folders, keyed by the comparison key of
// their root. Pure functions: they return new values and change nothing.

export const ANALYSIS_CACHE_LIMIT = 80
export type AnalysisCacheMap = Map<string, AnalysisScanResult>

export class AnalysisCache {
  static key(path: string): string {
    return PathService.comparisonKey(path)
  }

  static touch(order: readonly string[], key: string): string[] {
    return [...order.filter((item) => item !== key), key]
  }

  static store(
    cache: AnalysisCacheMap,
    order: readonly string[],
    result: AnalysisScanResult,
    limit = ANALYSIS_CACHE_LIMIT,
  ): { cache: AnalysisCacheMap; order: string[] } {
    const key = AnalysisCache.key(result.root)
    const next = new Map(cache)
    next.set(key, result)
    let nextOrder = AnalysisCache.touch(order, key)
    while (nextOrder.length > limit) {
      const [oldest, ...rest] = nextOrder
      next.delete(oldest)
      nextOrder = rest
    }
    return { cache: next, order: nextOrder }
  }

  static retainExisting(order: readonly string[], cache: AnalysisCacheMap): string[] {
    return order.filter((key) => cache.has(key))
  }

  static dropAtOrBelow(cache: AnalysisCacheMap, key: string): AnalysisCacheMap {
    return new Map([...cache].filter(([cached]) => !PathService.isSameOrChildKey(cached, key)))
  }

  static syncAfterDelete(
    cache: AnalysisCacheMap,
    removedPath: string,
    releasedBytes: number,
    removedFileCount: number,
  ): AnalysisCacheMap {
    const removed = AnalysisCache.key(removedPath)
    const next: AnalysisCacheMap = new Map()
    for (const [key, result] of cache) {
      if (PathService.isSameOrChildKey(key, removed)) continue
      if (!PathService.isSameOrChildKey(removed, key)) {
        next.set(key, result)
        continue
      }
      const entries = result.entries
        .filter((entry) => AnalysisCache.key(entry.path) !== removed)
        .map((entry) =>
          PathService.isSameOrChildKey(removed, AnalysisCache.key(entry.path))
            ? {
                ...entry,
                bytes: Math.max(0, entry.bytes - releasedBytes),
                fileCount: Math.max(0, entry.fileCount - removedFileCount),
              }
            : entry,
        )
      next.set(key, { ...result, totalBytes: Math.max(0, result.totalBytes - releasedBytes), entries })
    }
    return next
  }
}
