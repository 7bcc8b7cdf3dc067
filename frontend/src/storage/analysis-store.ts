import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { PathService } from '../services/path'
import { FrontendLogger, LogScopes } from '../services/logger-service'
import { useAppStore } from '../stores/app'
import { registerTaskSource } from '../app/busy-guard'
import type { OperationProgress } from '../types/ipc'
import { AnalysisCache, ANALYSIS_CACHE_LIMIT, type AnalysisCacheMap } from './analysis-cache'
import { AnalysisService } from './storage-services'
import type { AnalysisEntry, AnalysisScanResult } from './records'

interface AnalysisState {
  result: AnalysisScanResult | null
  cache: AnalysisCacheMap
  cacheOrder: string[]
  homePath: string
  progress: OperationProgress | null
  pending: boolean
  cancelling: boolean
  deleting: boolean
}

export const useAnalysisStore = defineStore('analysis', {
  state: (): AnalysisState => ({
    result: null,
    // Results are read whole and replaced whole; they need no deep reactivity.
    cache: markRaw(new Map()),
    cacheOrder: [],
    homePath: '',
    progress: null,
    pending: false,
    cancelling: false,
    deleting: false,
  }),
  actions: {
    registerTasks(): () => void {
      return registerTaskSource('analysis', { page: 'analysis', busy: () => this.pending || this.deleting })
    },

    async analyze(path: string | null, refresh = false, setHome = false): Promise<void> {
      if (this.pending || this.deleting) return
      const app = useAppStore()
      const root = path?.trim() || app.disk?.mountPoint || ''
      const key = root ? AnalysisCache.key(root) : ''
      const cached = key && !refresh ? this.cache.get(key) : undefined
      if (cached) {
        this.result = markRaw(cached)
        this.cacheOrder = AnalysisCache.touch(this.cacheOrder, key)
        if (setHome) this.homePath = PathService.display(cached.root)
        return
      }
      if (refresh && key) {
        this.cache = markRaw(AnalysisCache.dropAtOrBelow(this.cache, key))
        this.cacheOrder = AnalysisCache.retainExisting(this.cacheOrder, this.cache)
      }
      this.pending = true
      this.cancelling = false
      this.progress = null
      app.clearError()
      let release: (() => void) | null = null
      try {
        release = await AnalysisService.listenProgress((progress) => (this.progress = progress))
        const answer = markRaw(await AnalysisService.analyze(root || null, refresh))
        this.result = answer
        const stored = AnalysisCache.store(this.cache, this.cacheOrder, answer, ANALYSIS_CACHE_LIMIT)
        this.cache = markRaw(stored.cache)
        this.cacheOrder = stored.order
        if (setHome || !this.homePath) this.homePath = PathService.display(answer.root)
      } catch (error) {
        if (!this.cancelling) app.reportError(error)
      } finally {
        release?.()
        this.progress = null
        this.pending = false
        this.cancelling = false
      }
    },

    async cancel(): Promise<void> {
      if (!this.pending || this.cancelling) return
      this.cancelling = true
      try {
        await AnalysisService.cancel()
      } catch (error) {
        useAppStore().reportError(error)
        this.cancelling = false
      }
    },

    async deletePermanently(entry: AnalysisEntry): Promise<void> {
      if (!this.result || this.pending || this.deleting) return
      const app = useAppStore()
      const shown = this.result
      this.deleting = true
      app.clearError()
      try {
        const answer = await AnalysisService.deletePermanently(shown.scanId, entry.path)
        this.cache = markRaw(
          AnalysisCache.syncAfterDelete(this.cache, answer.removedPath, answer.releasedBytes, answer.removedFileCount),
        )
        this.cacheOrder = AnalysisCache.retainExisting(this.cacheOrder, this.cache)
        const current = this.cache.get(AnalysisCache.key(shown.root))
        this.result = current ? markRaw(current) : null
        FrontendLogger.info(LogScopes.analysis, 'cache_synced_after_delete', {
          path: answer.removedPath,
          releasedBytes: answer.releasedBytes,
        })
      } catch (error) {
        app.reportError(error)
      } finally {
        this.deleting = false
      }
    },
  },
})
