import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { invoke } from '../services/ipc'
import { FrontendLogger, LogScopes } from '../services/logger-service'
import { useAppStore } from '../stores/app'
import { useHistoryStore } from '../stores/history'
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
}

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
}

export const useApplicationsStore = defineStore('applications', {
  state: (): ApplicationsState => ({
    leftovers: null,
    lastResult: null,
    scanningLeftovers: false,
    deletingLeftovers: false,
  }),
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
  },
})
