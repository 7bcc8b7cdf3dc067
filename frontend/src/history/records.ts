import type { CleanupActionResult, PresentedCleanupAction } from '../cleanup/records'

// The history document's records as `list_history` answers them.

export type HistoryCategory = 'deepCleanup' | 'largeFileCleanup' | 'duplicateFileCleanup' | 'applicationUninstall'

export interface ApplicationLeftoverActionRecord {
  candidateId: string
  applicationIdentifier?: string | null
  applicationName?: string | null
  status: string
  reason?: string | null
  expectedBytes: number
  releasedBytes: number
}

export interface DeepCleanupPayload {
  cleanup: { actions: (CleanupActionResult | PresentedCleanupAction)[]; [field: string]: unknown } | null
  applicationLeftovers: { actions: ApplicationLeftoverActionRecord[]; [field: string]: unknown } | null
}

export interface FileCleanupPayload {
  items: { path: string; status: 'deleted' | 'failed' | string }[]
  omittedItemCount: number
}

export interface UninstallActionRecord {
  componentId?: string
  kind?: string
  status: string
  reason?: string | null
  expectedBytes: number
  releasedBytes: number
}

export interface UninstallApplicationRecord {
  applicationId: string
  applicationName: string
  applicationIdentifier: string
  restartRequired: boolean
  actions: UninstallActionRecord[]
  [field: string]: unknown
}

export interface UninstallPayload {
  applications: UninstallApplicationRecord[]
  restartRequired?: boolean
  [field: string]: unknown
}

export interface OperationRecord {
  operationId: string
  category: HistoryCategory | string
  startedAtMs: number
  finishedAtMs: number
  outcome?: string
  dryRun: boolean
  selectedItemCount: number
  affectedItemCount: number
  expectedBytes: number
  releasedBytes: number | null
  releasedBytesIsEstimate: boolean
  failedItemCount: number
  details?: { type: string; payload: unknown } | null
}
