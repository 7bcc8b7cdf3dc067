import type { OperationProgress } from '../types/ipc'

// The uninstall commands' records as the back end writes them.

export type ApplicationPlatform = 'macosBundle' | 'windowsRegistry'
export type ApplicationInstallerKind =
  'windowsMsi' | 'windowsAppx' | 'windowsScoop' | 'windowsChocolatey' | 'windowsRegistered'
export type UninstallExecutionMode = 'silent' | 'interactive' | 'externalClient'
export type ApplicationUninstallReadiness =
  'ready' | 'applicationRunning' | 'requiresElevation' | 'protectedApplication' | 'viewOnly'
export type ApplicationRecordState = 'installed' | 'orphanedRegistration'
export type ApplicationComponentKind =
  | 'applicationBinary'
  | 'nativeInstaller'
  | 'cache'
  | 'applicationSupport'
  | 'preferences'
  | 'logs'
  | 'savedState'
  | 'sandboxContainer'
  | 'webData'
export type ApplicationComponentRisk = 'required' | 'rebuildable' | 'userData'
export type ApplicationUninstallActionStatus = 'previewed' | 'completed' | 'cancelled' | 'failed'
export type ApplicationUninstallExecutionStage = 'validating' | 'uninstalling' | 'finalizing'
export type ApplicationUninstallApplicationStatus = 'completed' | 'cancelled' | 'failed'

export interface ApplicationUninstallComponent {
  componentId: string
  kind: ApplicationComponentKind
  risk: ApplicationComponentRisk
  path: string | null
  bytes: number
  fileCount: number
  defaultSelected: boolean
}

export interface ApplicationUninstallCatalogEntry {
  applicationId: string
  primaryIdentifier: string
  sourceIdentities?: { source: string; identifier: string }[]
  name: string
  version: string | null
  publisher: string | null
  estimatedBytes?: number
  lastUsedAtMs: number | null
  installedAtMs: number | null
  platform: ApplicationPlatform
  installerKind: ApplicationInstallerKind | null
  executionMode: UninstallExecutionMode | null
  capability: ApplicationUninstallReadiness
  recordState: ApplicationRecordState
  applicationPath: string | null
  possibleRelatedPaths: string[]
  iconPath: string | null
  runningProcesses?: string[]
  totalBytes: number
  defaultSelectedBytes?: number
  associatedDataComplete?: boolean
  components: ApplicationUninstallComponent[]
}

export interface ApplicationUninstallCatalog {
  schemaVersion?: number
  scannedAtMs: number
  supported: boolean
  executionSupported: boolean
  inventoryComplete: boolean
  catalogRevision: string | null
  candidates: ApplicationUninstallCatalogEntry[]
  readyCount: number
  blockedCount: number
  hiddenCount?: number
  relatedDirectoryCount?: number
  relatedPathScanElapsedMs?: number
  elapsedMs?: number
}

export interface ApplicationUninstallBatchSelection {
  applicationId: string
  componentIds: string[]
}

export interface ApplicationUninstallPlanItem {
  componentId: string
  kind: ApplicationComponentKind
  expectedBytes: number
  expectedFileCount: number
  expectedSnapshotFingerprint: string
}

export interface ApplicationUninstallPlan {
  schemaVersion: number
  planId: string
  planHash: string
  createdAtMs: number
  applicationId: string
  catalogRevision: string
  items: ApplicationUninstallPlanItem[]
  expectedBytes: number
}

export interface ApplicationUninstallBatchPlan {
  schemaVersion: number
  batchId: string
  batchHash: string
  createdAtMs: number
  catalogRevision: string
  plans: ApplicationUninstallPlan[]
  expectedBytes: number
}

export interface ApplicationUninstallActionResult {
  componentId: string
  kind: ApplicationComponentKind
  status: ApplicationUninstallActionStatus
  reason: string | null
  expectedBytes: number
  releasedBytes: number
}

export interface ApplicationUninstallResult {
  planId: string
  applicationId: string
  applicationName: string | null
  expectedBytes: number
  previewedBytes: number
  releasedBytes: number
  previewedItemCount: number
  affectedItemCount: number
  failedItemCount: number
  releasedBytesIsEstimate: boolean
  restartRequired: boolean
  dryRun: boolean
  actions: ApplicationUninstallActionResult[]
  historySaved: boolean
}

export interface ApplicationUninstallBatchResult {
  batchId: string
  expectedBytes: number
  previewedBytes: number
  releasedBytes: number
  selectedApplicationCount: number
  previewedApplicationCount: number
  affectedApplicationCount: number
  failedApplicationCount: number
  previewedItemCount: number
  affectedItemCount: number
  failedItemCount: number
  releasedBytesIsEstimate: boolean
  restartRequired: boolean
  dryRun: boolean
  results: ApplicationUninstallResult[]
}

export interface ApplicationUninstallBatchPreparation {
  plan: ApplicationUninstallBatchPlan
  preview: ApplicationUninstallBatchResult
}

export interface ApplicationUninstallProgressEntry {
  applicationId: string
  status: ApplicationUninstallApplicationStatus
  releasedBytes: number
}

export interface ApplicationUninstallExecutionProgress {
  stage: ApplicationUninstallExecutionStage
  currentApplicationId: string | null
  completedApplications: ApplicationUninstallProgressEntry[]
  completedApplicationCount: number
  totalApplicationCount: number
  affectedApplicationCount: number
  failedApplicationCount: number
  releasedBytes: number
  elapsedMs: number
}

export type { OperationProgress }
