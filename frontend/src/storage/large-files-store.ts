import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { FrontendLogger, LogScopes } from '../services/logger-service'
import { useAppStore } from '../stores/app'
import { useHistoryStore } from '../history/history-store'
import { registerTaskSource } from '../app/busy-guard'
import type { OperationProgress } from '../types/ipc'
import { LargeFilesService, PermanentDeleteService } from './storage-services'
import type { LargeFileEntry, LargeFileScanResult, PermanentDeleteBatchResult } from './records'

export class LargeFileResultPruner {
  static removePaths(
    result: LargeFileScanResult,
    removed: ReadonlySet<string>,
    releasedBytes: number,
  ): LargeFileScanResult {
    const entries = result.entries.filter((entry) => !removed.has(entry.path))
    const totalCount = Math.max(0, result.totalCount - removed.size)
    return {
      ...result,
      entries,
      totalCount,
      totalBytes: Math.max(0, result.totalBytes - releasedBytes),
      returnedCount: entries.length,
      truncated: entries.length < totalCount,
    }
  }
}

interface LargeFilesState {
  result: LargeFileScanResult | null
  progress: OperationProgress | null
  loading: boolean
  cancelling: boolean
  deleting: boolean
}

export const useLargeFilesStore = defineStore('large-files', {
  state: (): LargeFilesState => ({ result: null, progress: null, loading: false, cancelling: false, deleting: false }),
  actions: {
    registerTasks(): () => void {
      return registerTaskSource('large-files', { page: 'large-files', busy: () => this.loading || this.deleting })
    },

    async find(path: string | null, minimumBytes: number, refresh = false): Promise<void> {
      if (this.loading || this.deleting) return
      const app = useAppStore()
      this.loading = true
      this.cancelling = false
      this.progress = null
      app.clearError()
      let release: (() => void) | null = null
      try {
        release = await LargeFilesService.listenProgress((progress) => (this.progress = progress))
        const answer = await LargeFilesService.find(path, minimumBytes, refresh)
        if (app.settings.largeFileMinimumBytes === minimumBytes) this.result = markRaw(answer)
        else {
          FrontendLogger.info(LogScopes.largeFiles, 'stale_scan_result_ignored', {
            requestedMinimumBytes: minimumBytes,
            currentMinimumBytes: app.settings.largeFileMinimumBytes,
          })
        }
      } catch (error) {
        if (!this.cancelling) app.reportError(error)
      } finally {
        release?.()
        this.progress = null
        this.loading = false
        this.cancelling = false
      }
    },

    async cancel(): Promise<void> {
      if (!this.loading || this.cancelling) return
      this.cancelling = true
      try {
        await LargeFilesService.cancel()
      } catch (error) {
        useAppStore().reportError(error)
        this.cancelling = false
      }
    },

    async deleteManyPermanently(entries: LargeFileEntry[]): Promise<PermanentDeleteBatchResult | null> {
      if (this.loading || this.deleting || entries.length === 0 || !this.result) return null
      const app = useAppStore()
      const sent = this.result
      this.deleting = true
      app.clearError()
      try {
        const answer = await PermanentDeleteService.deleteFiles(
          sent.scanId,
          entries.map((entry) => entry.path),
        )
        if (this.result === sent)
          this.result = markRaw(
            LargeFileResultPruner.removePaths(sent, new Set(answer.removedPaths), answer.releasedBytes),
          )
        void useHistoryStore().load({ reportError: false })
        if (answer.failed.length > 0) {
          FrontendLogger.warn(LogScopes.largeFiles, 'delete_completed_with_failures', {
            removedCount: answer.removedPaths.length,
            failedCount: answer.failed.length,
            releasedBytes: answer.releasedBytes,
          })
        }
        return answer
      } catch (error) {
        app.reportError(error)
        return null
      } finally {
        this.deleting = false
      }
    },

    async deletePermanently(path: string): Promise<PermanentDeleteBatchResult | null> {
      const entry = this.result?.entries.find((item) => item.path === path)
      return entry ? this.deleteManyPermanently([entry]) : null
    },
  },
})
