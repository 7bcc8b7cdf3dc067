import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { invoke, listen, type Unlisten } from '../services/ipc'
import { withEventSubscription } from '../services/event-subscription'
import { FrontendEvents, FrontendLogger, LogScopes } from '../services/logger-service'
import { useAppStore } from '../stores/app'
import { CommandErrorCode, parseCommandError } from '../stores/app-errors'
import { useHistoryStore } from '../history/history-store'
import type { OperationProgress } from '../types/ipc'
import type {
  ApplicationUninstallBatchPlan,
  ApplicationUninstallBatchPreparation,
  ApplicationUninstallBatchResult,
  ApplicationUninstallBatchSelection,
  ApplicationUninstallCatalog,
  ApplicationUninstallExecutionProgress,
} from '../uninstall/records'
import { UninstallCatalogReconciler } from '../uninstall/uninstall-catalog-reconciler'
import { newDeepCleanupOperationId } from './cleanup-service'
import type { SelectionLevel } from './cleanup-selection'
import type {
  ApplicationLeftoverCandidate,
  ApplicationLeftoverExecutionResult,
  ApplicationLeftoverPlanItem,
  ApplicationLeftoverScanResult,
} from './records'

// Data that removed applications left behind, offered beside the cleanup rules.

export interface LeftoverApplicationGroup {
  applicationIdentifier: string
  applicationName: string
  candidates: ApplicationLeftoverCandidate[]
  candidateIds: string[]
  bytes: number
  fileCount: number
}

const planItem = (candidate: ApplicationLeftoverCandidate): ApplicationLeftoverPlanItem => ({
  candidateId: candidate.candidateId,
  expectedBytes: candidate.bytes,
  expectedFileCount: candidate.fileCount,
  expectedSnapshotFingerprint: candidate.snapshotFingerprint,
})

/** A program that has no leftover finder answers as a platform without one would. */
const UNSUPPORTED_SCAN: ApplicationLeftoverScanResult = {
  supported: false,
  inventoryComplete: true,
  accessLimited: false,
  candidates: [],
  totalBytes: 0,
  totalFileCount: 0,
  scannedAtMs: 0,
}
const isMissingCommand = (error: unknown, cmd: string) => error === `Command ${cmd} not found`

export class ApplicationService {
  static async scanLeftovers(): Promise<ApplicationLeftoverScanResult> {
    try {
      return await invoke<ApplicationLeftoverScanResult>('scan_application_leftovers', {})
    } catch (error) {
      if (!isMissingCommand(error, 'scan_application_leftovers')) throw error
      FrontendLogger.info(LogScopes.cleanup, 'application_leftovers_unsupported', {})
      return { ...UNSUPPORTED_SCAN, scannedAtMs: Date.now() }
    }
  }
  static deleteLeftoversPermanently(
    items: ApplicationLeftoverPlanItem[],
    dryRun: boolean,
    deepCleanupOperationId: string,
  ): Promise<ApplicationLeftoverExecutionResult> {
    return invoke('execute_application_leftovers', { reviewedItems: items, dryRun, deepCleanupOperationId })
  }
  static async cancelLeftoverDeletion(): Promise<void> {
    await invoke('cancel_application_leftovers', {})
  }

  // The uninstaller's commands; answers and failures pass through unchanged.
  static scanUninstallCatalog(): Promise<ApplicationUninstallCatalog> {
    return invoke('scan_application_uninstall_catalog', {})
  }
  static cancelUninstallCatalogScan(): Promise<null> {
    return invoke('cancel_application_uninstall_catalog_scan', {})
  }
  static listenUninstallProgress(callback: (progress: OperationProgress) => void): Promise<Unlisten> {
    return listen(FrontendEvents.applicationUninstallProgress, callback)
  }
  static prepareUninstallBatch(
    selections: ApplicationUninstallBatchSelection[],
    catalogRevision: string,
  ): Promise<ApplicationUninstallBatchPreparation> {
    return invoke('prepare_application_uninstall_batch', { selections, catalogRevision })
  }
  static executeUninstallBatch(
    plan: ApplicationUninstallBatchPlan,
    dryRun: boolean,
  ): Promise<ApplicationUninstallBatchResult> {
    return invoke('execute_application_uninstall_batch', { plan, dryRun })
  }
  static cancelUninstallExecution(): Promise<null> {
    return invoke('cancel_application_uninstall_execution', {})
  }
  static listenUninstallExecutionProgress(
    callback: (progress: ApplicationUninstallExecutionProgress) => void,
  ): Promise<Unlisten> {
    return listen(FrontendEvents.applicationUninstallExecutionProgress, callback)
  }
  /** Subscribed before the command is sent, released when it settles. */
  static executeUninstallBatchWithProgress(
    plan: ApplicationUninstallBatchPlan,
    dryRun: boolean,
    callback: (progress: ApplicationUninstallExecutionProgress) => void,
  ): Promise<ApplicationUninstallBatchResult> {
    return withEventSubscription(FrontendEvents.applicationUninstallExecutionProgress, callback, () =>
      ApplicationService.executeUninstallBatch(plan, dryRun),
    )
  }
}

const isCancelled = (error: unknown) => parseCommandError(error)?.code === CommandErrorCode.operationCancelled
export const MISSING_CATALOG_REVISION = 'application uninstall catalog revision is unavailable'

export function defaultLeftoverCandidateIds(candidates: readonly ApplicationLeftoverCandidate[]): string[] {
  return candidates.filter((candidate) => candidate.defaultSelected).map((candidate) => candidate.candidateId)
}

export function groupLeftoversByApplication(
  candidates: readonly ApplicationLeftoverCandidate[],
): LeftoverApplicationGroup[] {
  const groups = new Map<string, LeftoverApplicationGroup>()
  for (const candidate of candidates) {
    let group = groups.get(candidate.applicationIdentifier)
    if (!group) {
      group = {
        applicationIdentifier: candidate.applicationIdentifier,
        applicationName: candidate.applicationName,
        candidates: [],
        candidateIds: [],
        bytes: 0,
        fileCount: 0,
      }
      groups.set(candidate.applicationIdentifier, group)
    }
    group.candidates.push(candidate)
    group.candidateIds.push(candidate.candidateId)
    group.bytes += candidate.bytes
    group.fileCount += candidate.fileCount
  }
  const collator = new Intl.Collator()
  return [...groups.values()].sort(
    (a, b) => b.bytes - a.bytes || collator.compare(a.applicationName, b.applicationName),
  )
}

export function leftoverSelectionLevel(ids: readonly string[], selected: ReadonlySet<string>): SelectionLevel {
  const count = ids.filter((id) => selected.has(id)).length
  if (count === 0) return 'none'
  return count === ids.length ? 'all' : 'partial'
}

interface ApplicationsState {
  leftovers: ApplicationLeftoverScanResult | null
  lastResult: ApplicationLeftoverExecutionResult | null
  scanningLeftovers: boolean
  deletingLeftovers: boolean
  // The uninstaller's half; it shares nothing with the leftovers but the store.
  uninstallCatalog: ApplicationUninstallCatalog | null
  scanningUninstallCatalog: boolean
  cancellingUninstallCatalog: boolean
  uninstallProgress: OperationProgress | null
  uninstallPlan: ApplicationUninstallBatchPlan | null
  uninstallPreview: ApplicationUninstallBatchResult | null
  uninstallLastResult: ApplicationUninstallBatchResult | null
  preparingUninstall: boolean
  /** Raised by every scan, preparation and clear; an answer counts only under the value its request took. */
  uninstallPreparationRevision: number
  executingUninstall: boolean
  cancellingUninstall: boolean
  /** Raised each time a run ends as the user's cancel without a result. */
  uninstallCancellationRevision: number
  uninstallExecutionProgress: ApplicationUninstallExecutionProgress | null
}

export const useApplicationsStore = defineStore('applications', {
  state: (): ApplicationsState => ({
    leftovers: null,
    lastResult: null,
    scanningLeftovers: false,
    deletingLeftovers: false,
    uninstallCatalog: null,
    scanningUninstallCatalog: false,
    cancellingUninstallCatalog: false,
    uninstallProgress: null,
    uninstallPlan: null,
    uninstallPreview: null,
    uninstallLastResult: null,
    preparingUninstall: false,
    uninstallPreparationRevision: 0,
    executingUninstall: false,
    cancellingUninstall: false,
    uninstallCancellationRevision: 0,
    uninstallExecutionProgress: null,
  }),
  getters: {
    uninstallBusy: (state): boolean =>
      state.scanningUninstallCatalog || state.preparingUninstall || state.executingUninstall,
  },
  actions: {
    async scanLeftovers(): Promise<void> {
      if (this.scanningLeftovers || this.deletingLeftovers) return
      const app = useAppStore()
      this.scanningLeftovers = true
      this.leftovers = null
      this.lastResult = null
      app.clearError()
      try {
        this.leftovers = markRaw(await ApplicationService.scanLeftovers())
      } catch (error) {
        app.reportError(error)
      } finally {
        this.scanningLeftovers = false
      }
    },

    async deleteLeftoversPermanently(
      candidates: readonly ApplicationLeftoverCandidate[],
      operationId: string = newDeepCleanupOperationId(),
    ): Promise<void> {
      if (this.scanningLeftovers || this.deletingLeftovers || candidates.length === 0) return
      const app = useAppStore()
      this.deletingLeftovers = true
      this.lastResult = null
      app.clearError()
      try {
        const answer = await ApplicationService.deleteLeftoversPermanently(candidates.map(planItem), false, operationId)
        this.lastResult = markRaw(answer)
        const removed = new Set(
          answer.actions
            .filter((action) => action.status === 'completed' || action.releasedBytes > 0)
            .map((action) => action.candidateId),
        )
        if (this.leftovers && this.leftovers.candidates.some((candidate) => removed.has(candidate.candidateId))) {
          const remaining = this.leftovers.candidates.filter((candidate) => !removed.has(candidate.candidateId))
          this.leftovers = markRaw({
            ...this.leftovers,
            candidates: remaining,
            totalBytes: remaining.reduce((sum, candidate) => sum + candidate.bytes, 0),
            totalFileCount: remaining.reduce((sum, candidate) => sum + candidate.fileCount, 0),
          })
        }
        if (answer.historySaved) await useHistoryStore().load({ reportError: false })
      } catch (error) {
        app.reportError(error)
      } finally {
        this.deletingLeftovers = false
      }
    },

    async cancelLeftoverDeletion(): Promise<void> {
      if (!this.deletingLeftovers) return
      try {
        await ApplicationService.cancelLeftoverDeletion()
      } catch (error) {
        useAppStore().reportError(error)
        throw error
      }
    },

    async scanUninstallCatalog(): Promise<void> {
      if (this.uninstallBusy) return
      const app = useAppStore()
      this.scanningUninstallCatalog = true
      this.cancellingUninstallCatalog = false
      this.uninstallPreparationRevision += 1
      this.uninstallPlan = null
      this.uninstallPreview = null
      this.uninstallLastResult = null
      this.uninstallProgress = null
      app.clearError()
      let release: Unlisten | null = null
      try {
        release = await ApplicationService.listenUninstallProgress((progress) => {
          this.uninstallProgress = markRaw(progress)
        })
        this.uninstallCatalog = markRaw(await ApplicationService.scanUninstallCatalog())
      } catch (error) {
        // A cancelled scan keeps the previous catalog and says nothing.
        if (!isCancelled(error)) app.reportError(error)
      } finally {
        release?.()
        this.uninstallProgress = null
        this.scanningUninstallCatalog = false
        this.cancellingUninstallCatalog = false
      }
    },

    async cancelUninstallCatalogScan(): Promise<void> {
      if (!this.scanningUninstallCatalog || this.cancellingUninstallCatalog) return
      this.cancellingUninstallCatalog = true
      try {
        await ApplicationService.cancelUninstallCatalogScan()
      } catch (error) {
        useAppStore().reportError(error)
        this.cancellingUninstallCatalog = false
      }
    },

    async prepareUninstall(selections: ApplicationUninstallBatchSelection[]): Promise<void> {
      if (this.uninstallBusy || selections.length === 0) return
      const app = useAppStore()
      const revision = this.uninstallCatalog?.catalogRevision
      if (!revision) {
        app.reportError(new Error(MISSING_CATALOG_REVISION))
        return
      }
      this.preparingUninstall = true
      this.uninstallPreparationRevision += 1
      const mine = this.uninstallPreparationRevision
      this.uninstallPlan = null
      this.uninstallPreview = null
      app.clearError()
      try {
        const answer = await ApplicationService.prepareUninstallBatch(selections, revision)
        if (mine !== this.uninstallPreparationRevision) return
        this.uninstallPreview = markRaw(answer.preview)
        // Changed applications leave a preview to show and no plan to run.
        if (answer.preview.failedItemCount === 0) this.uninstallPlan = markRaw(answer.plan)
      } catch (error) {
        if (mine === this.uninstallPreparationRevision) app.reportError(error)
      } finally {
        if (mine === this.uninstallPreparationRevision) this.preparingUninstall = false
      }
    },

    clearPreparedUninstall(): void {
      if (this.executingUninstall) return
      this.uninstallPreparationRevision += 1
      this.preparingUninstall = false
      this.uninstallPlan = null
      this.uninstallPreview = null
    },

    async executePreparedUninstall(): Promise<void> {
      if (this.uninstallBusy || !this.uninstallPlan) return
      const app = useAppStore()
      const plan = this.uninstallPlan
      this.executingUninstall = true
      this.cancellingUninstall = false
      this.uninstallExecutionProgress = null
      this.uninstallLastResult = null
      app.clearError()
      let result: ApplicationUninstallBatchResult
      try {
        result = await ApplicationService.executeUninstallBatchWithProgress(plan, false, (progress) => {
          this.uninstallExecutionProgress = markRaw(progress)
        })
      } catch (error) {
        if (this.cancellingUninstall && isCancelled(error)) {
          this.uninstallPlan = null
          this.uninstallPreview = null
          this.uninstallCancellationRevision += 1
        } else {
          // The plan stays, so the confirmation returns to the same batch.
          app.reportError(error)
        }
        this.executingUninstall = false
        this.cancellingUninstall = false
        this.uninstallExecutionProgress = null
        return
      }
      if (this.uninstallCatalog)
        this.uninstallCatalog = markRaw(UninstallCatalogReconciler.apply(this.uninstallCatalog, result))
      void useHistoryStore().load({ reportError: false })
      this.uninstallLastResult = markRaw(result)
      this.uninstallPlan = null
      this.uninstallPreview = null
      this.executingUninstall = false
      this.cancellingUninstall = false
      this.uninstallExecutionProgress = null
    },

    async cancelUninstallExecution(): Promise<void> {
      if (!this.executingUninstall || this.cancellingUninstall) return
      this.cancellingUninstall = true
      try {
        await ApplicationService.cancelUninstallExecution()
      } catch (error) {
        useAppStore().reportError(error)
        this.cancellingUninstall = false
      }
    },
  },
})
