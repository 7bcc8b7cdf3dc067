import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { registerTaskSource } from '../app/busy-guard'
import { DiskService } from '../services/shell-services'
import { FrontendLogger, LogScopes } from '../services/logger-service'
import { useAppStore } from '../stores/app'
import { CommandErrorCode, describeError, parseCommandError } from '../stores/app-errors'
import { useHistoryStore } from '../history/history-store'
import type { OperationProgress } from '../types/ipc'
import { CleanupScanReconciler, CleanupSelection, type Selection } from './cleanup-selection'
import { CleanupService, newDeepCleanupOperationId } from './cleanup-service'
import type {
  CleanupExecutionProgress,
  CleanupExecutionResult,
  CleanupScanResult,
  CleanupSourceSelection,
} from './records'

export const CleanupOperationState = {
  idle: 'idle',
  scanning: 'scanning',
  cancelling: 'cancelling',
  previewing: 'previewing',
  cleaning: 'cleaning',
} as const
export type CleanupOperationState = (typeof CleanupOperationState)[keyof typeof CleanupOperationState]

interface CleanupState {
  scan: CleanupScanResult | null
  scanProgress: OperationProgress | null
  executionProgress: CleanupExecutionProgress | null
  executionStartedAtMs: number | null
  executionRuleIds: string[]
  selectedRuleIds: string[]
  sourceSelections: CleanupSourceSelection[]
  result: CleanupExecutionResult | null
  loading: boolean
  operation: CleanupOperationState
}

const initialState = (): CleanupState => ({
  scan: null,
  scanProgress: null,
  executionProgress: null,
  executionStartedAtMs: null,
  executionRuleIds: [],
  selectedRuleIds: [],
  sourceSelections: [],
  result: null,
  loading: false,
  operation: CleanupOperationState.idle,
})

export const useCleanupStore = defineStore('cleanup', {
  state: initialState,
  getters: {
    selectedBytes(state): number {
      return state.scan
        ? CleanupSelection.selectedBytes(state.scan.rules, state.selectedRuleIds, state.sourceSelections)
        : 0
    },
  },
  actions: {
    initialize(): void {
      Object.assign(this.$state, initialState())
    },

    applySelection(selection: Selection): void {
      this.selectedRuleIds = selection.selectedRuleIds
      this.sourceSelections = selection.sourceSelections
    },

    currentSelection(): Selection {
      return { selectedRuleIds: this.selectedRuleIds, sourceSelections: this.sourceSelections }
    },

    async scanCandidates(deep = false): Promise<boolean> {
      if (this.loading) return false
      const app = useAppStore()
      this.loading = true
      this.operation = CleanupOperationState.scanning
      this.scanProgress = null
      app.clearError()
      try {
        const answer = await CleanupService.scanWithProgress(deep, (progress) => (this.scanProgress = progress))
        this.scan = markRaw(answer)
        app.updateSystemDisk(answer.disk)
        this.applySelection(CleanupSelection.defaultSelection(answer.rules))
        this.result = null
        return true
      } catch (error) {
        // A cancel the user asked for ends the scan with a failure that is not news.
        if ((this.operation as CleanupOperationState) !== CleanupOperationState.cancelling) app.reportError(error)
        return false
      } finally {
        this.scanProgress = null
        this.loading = false
        this.operation = CleanupOperationState.idle
      }
    },

    async cancelScan(): Promise<void> {
      if (!this.loading || this.operation !== CleanupOperationState.scanning) return
      this.operation = CleanupOperationState.cancelling
      try {
        await CleanupService.cancelScan()
      } catch (error) {
        useAppStore().reportError(error)
        if (this.operation === CleanupOperationState.cancelling) this.operation = CleanupOperationState.scanning
      }
    },

    async cancelExecution(): Promise<void> {
      if (!this.loading || this.operation !== CleanupOperationState.cleaning) return
      try {
        await CleanupService.cancelExecution()
      } catch (error) {
        useAppStore().reportError(error)
        throw error
      }
    },

    toggleSource(ruleId: string, path: string): void {
      if (!this.scan) return
      this.applySelection(CleanupSelection.toggleSource(this.scan.rules, this.currentSelection(), ruleId, path))
    },

    setRulesSelected(ruleIds: readonly string[], selected: boolean): void {
      if (!this.scan) return
      this.applySelection(
        CleanupSelection.setRulesSelected(this.scan.rules, this.currentSelection(), ruleIds, selected),
      )
    },

    async execute(dryRun: boolean, operationId: string = newDeepCleanupOperationId()): Promise<boolean> {
      if (this.loading || this.selectedRuleIds.length === 0) return false
      const app = useAppStore()
      this.loading = true
      this.operation = dryRun ? CleanupOperationState.previewing : CleanupOperationState.cleaning
      this.executionProgress = null
      this.executionStartedAtMs = Date.now()
      this.executionRuleIds = [...this.selectedRuleIds]
      app.clearError()
      const sent = this.sourceSelections
      try {
        const answer = await CleanupService.executeWithProgress(
          [...this.selectedRuleIds],
          sent,
          dryRun,
          operationId,
          (progress) => {
            if (progress.plannedRuleIds.length > 0) this.executionRuleIds = [...progress.plannedRuleIds]
            this.executionProgress = progress
          },
        )
        this.result = markRaw(answer)
        if (!dryRun && this.scan) {
          this.scan = markRaw(CleanupScanReconciler.apply(this.scan, answer, sent))
          this.applySelection(CleanupScanReconciler.pruneSelection(this.currentSelection(), answer, sent))
        }
        await Promise.all([
          answer.historySaved ? useHistoryStore().load({ reportError: false }) : Promise.resolve(),
          dryRun ? Promise.resolve() : this.refreshDisk(),
        ])
        return true
      } catch (error) {
        if (parseCommandError(error)?.code !== CommandErrorCode.operationCancelled) app.reportError(error)
        return false
      } finally {
        this.loading = false
        this.scanProgress = null
        this.executionProgress = null
        this.executionStartedAtMs = null
        this.executionRuleIds = []
        this.operation = CleanupOperationState.idle
      }
    },

    async refreshDisk(): Promise<void> {
      try {
        const disk = await DiskService.getSystemDisk()
        useAppStore().updateSystemDisk(disk)
        if (this.scan && this.scan.disk.mountPoint === disk.mountPoint) this.scan = markRaw({ ...this.scan, disk })
      } catch (error) {
        FrontendLogger.warn(LogScopes.cleanup, 'disk_refresh_failed', { error: describeError(error) })
      }
    },
  },
})

/** The busy guard counts the cleanup page's own flag and the store's work. */
export function registerCleanupTasks(busy: () => boolean): () => void {
  return registerTaskSource('cleanup', { page: 'cleanup', busy })
}
