import { defineStore } from 'pinia'
import { registerTaskSource } from '../app/busy-guard'
import { HistoryService } from './history-service'
import type { OperationRecord } from './records'
import { FrontendLogger, LogScopes } from '../services/logger-service'
import { useAppStore } from '../stores/app'
import { describeError } from '../stores/app-errors'

// The cleanup history as the back end keeps it. The storage pages, the cleanup
// page and the uninstaller reload it after their runs so the history page
// never shows a stale list.

interface HistoryState {
  records: OperationRecord[]
  loading: boolean
}

export const useHistoryStore = defineStore('history', {
  state: (): HistoryState => ({ records: [], loading: false }),
  actions: {
    /** Marks the history page busy while it loads; loading blocks no disk task. */
    registerTasks(): () => void {
      return registerTaskSource('history', { page: 'history', busy: () => this.loading, blocksOthers: false })
    },
    async load({ reportError = true }: { reportError?: boolean } = {}): Promise<void> {
      this.loading = true
      try {
        this.records = await HistoryService.list()
      } catch (error) {
        FrontendLogger.warn(LogScopes.history, 'history_refresh_failed', { error: describeError(error) })
        if (reportError) useAppStore().reportError(error)
      } finally {
        this.loading = false
      }
    },
    async clear(): Promise<void> {
      this.loading = true
      try {
        await HistoryService.clear()
        this.records = []
      } catch (error) {
        useAppStore().reportError(error)
      } finally {
        this.loading = false
      }
    },
  },
})
