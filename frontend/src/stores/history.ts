import { defineStore } from 'pinia'
import { invoke } from '../services/ipc'
import { FrontendLogger, LogScopes } from '../services/logger-service'
import { useAppStore } from './app'
import { describeError } from './app-errors'

// The cleanup history as the back end keeps it. The storage pages reload it
// after a delete so the history page never shows a stale list.

interface HistoryState {
  records: unknown[]
  loading: boolean
}

export const useHistoryStore = defineStore('history', {
  state: (): HistoryState => ({ records: [], loading: false }),
  actions: {
    async load({ reportError = true }: { reportError?: boolean } = {}): Promise<void> {
      this.loading = true
      try {
        const answer = await invoke<unknown[]>('list_history', {})
        this.records = Array.isArray(answer) ? answer : []
      } catch (error) {
        FrontendLogger.warn(LogScopes.history, 'history_refresh_failed', { error: describeError(error) })
        if (reportError) useAppStore().reportError(error)
      } finally {
        this.loading = false
      }
    },
  },
})
