import { invoke, listen, type Unlisten } from '../services/ipc'
import { withEventSubscription } from '../services/event-subscription'
import type { OperationProgress } from '../types/ipc'
import type {
  CleanupExecutionProgress,
  CleanupExecutionResult,
  CleanupScanResult,
  CleanupSourceSelection,
} from './records'

// The cleanup commands and their progress events. Progress subscriptions are in
// place before the command is sent and end as soon as it settles.

export const CleanupEvents = {
  scanProgress: 'cleanup-scan-progress',
  executionProgress: 'cleanup-execution-progress',
} as const

export class CleanupService {
  static scan(deepProjectDiscovery = false): Promise<CleanupScanResult> {
    return invoke('scan_cleanup_candidates', { deepProjectDiscovery })
  }
  static listenProgress(callback: (progress: OperationProgress) => void): Promise<Unlisten> {
    return listen(CleanupEvents.scanProgress, callback)
  }
  static scanWithProgress(
    deepProjectDiscovery: boolean,
    callback: (progress: OperationProgress) => void,
  ): Promise<CleanupScanResult> {
    return withEventSubscription(CleanupEvents.scanProgress, callback, () => CleanupService.scan(deepProjectDiscovery))
  }
  static async cancelScan(): Promise<void> {
    await invoke('cancel_cleanup_scan', {})
  }
  static execute(
    ruleIds: string[],
    sourceSelections: CleanupSourceSelection[],
    dryRun: boolean,
    deepCleanupOperationId: string,
  ): Promise<CleanupExecutionResult> {
    return invoke('execute_cleanup', { request: { ruleIds, sourceSelections, dryRun }, deepCleanupOperationId })
  }
  static listenExecutionProgress(callback: (progress: CleanupExecutionProgress) => void): Promise<Unlisten> {
    return listen(CleanupEvents.executionProgress, callback)
  }
  static executeWithProgress(
    ruleIds: string[],
    sourceSelections: CleanupSourceSelection[],
    dryRun: boolean,
    deepCleanupOperationId: string,
    callback: (progress: CleanupExecutionProgress) => void,
  ): Promise<CleanupExecutionResult> {
    return withEventSubscription(CleanupEvents.executionProgress, callback, () =>
      CleanupService.execute(ruleIds, sourceSelections, dryRun, deepCleanupOperationId),
    )
  }
  static async cancelExecution(): Promise<void> {
    await invoke('cancel_cleanup_execution', {})
  }
}

/** A random version-4 UUID, the id that ties both steps of one run together in the history. */
export function newDeepCleanupOperationId(): string {
  // Built from random bytes: randomUUID exists only in secure contexts, and the
  // desktop shell's page address need not count as one.
  const bytes = crypto.getRandomValues(new Uint8Array(16))
  bytes[6] = (bytes[6] & 0x0f) | 0x40
  bytes[8] = (bytes[8] & 0x3f) | 0x80
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}
