import type { DiskInfo } from '../types/ipc'

// The cleanup commands' records as the back end writes them.

export type CleanupRisk = 'safe' | 'recoverable'
export type CleanupBlockReason = 'requiresClose' | 'incompleteMeasurement'
export type CleanupActionStatus = 'blocked' | 'previewed' | 'completed' | 'partial' | 'failed'
export type CleanupSourceSelectionMode = 'include' | 'exclude'

export interface CleanupRuleSource {
  path: string
  bytes: number
  fileCount: number
  modifiedAtMs: number | null
  blockReason: CleanupBlockReason | null
}

export interface CleanupRuleSummary {
  ruleId: string
  category: string
  group: string
  risk: CleanupRisk
  defaultSelected: boolean
  recommendedSelected: boolean
  bytes: number
  fileCount: number
  available: boolean
  selectable: boolean
  status: string
  runningProcesses: string[]
  requiresAppClose: boolean
  sources: CleanupRuleSource[]
  sourceCount: number
  sourcesTruncated: boolean
  scanElapsedMs?: number
}

export interface CleanupScanResult {
  schemaVersion?: number
  scannedAtMs: number
  disk: DiskInfo
  rules: CleanupRuleSummary[]
  warningCount: number
  safeBytes: number
  reclaimableBytes: number
  [field: string]: unknown
}

export interface CleanupSourceSelection {
  ruleId: string
  mode: CleanupSourceSelectionMode
  paths: string[]
}

export interface CleanupActionResult {
  ruleId: string
  status: CleanupActionStatus | string
  reasonCode?: string | null
  runningProcesses?: string[]
  bytesExpected?: number
  releasedBytes: number
  affectedItemCount: number
  failedItemCount: number
  [field: string]: unknown
}

export interface OperationRecordLike {
  id?: string
  outcome?: string
  details?: {
    type?: string
    payload?: { cleanup?: { actions?: CleanupActionResult[] } | null; [field: string]: unknown }
  }
  [field: string]: unknown
}

export interface CleanupExecutionResult {
  planId: string
  planHash: string
  expectedBytes: number
  releasedBytes: number
  affectedItemCount: number
  failedItemCount: number
  dryRun: boolean
  actions: CleanupActionResult[]
  record: OperationRecordLike | null
  historySaved: boolean
}

export interface CleanupRuleProgress {
  ruleId: string
  status: string
  affectedItemCount: number
  releasedBytes: number
}

export type CleanupExecutionStage = 'validating' | 'cleaning' | 'finalizing'

export interface CleanupExecutionProgress {
  stage: CleanupExecutionStage
  plannedRuleIds: string[]
  currentRuleId: string | null
  currentItemPath: string | null
  currentRuleAffectedItemCount: number
  currentRuleReleasedBytes?: number
  completedRuleResults: CleanupRuleProgress[]
  validatedRuleCount: number
  completedRuleCount: number
  totalRuleCount: number
  checkedItemCount: number
  checkedBytes: number
  affectedItemCount: number
  releasedBytes: number
  elapsedMs: number
}

/** A rule with its localised texts, as the views see it. */
export interface PresentedCleanupRule extends CleanupRuleSummary {
  name: string
  description: string
  impact: string
}

export interface PresentedCleanupScan extends Omit<CleanupScanResult, 'rules'> {
  rules: PresentedCleanupRule[]
}

export interface PresentedCleanupAction extends CleanupActionResult {
  name: string
  message: string
}

export interface PresentedCleanupResult extends Omit<CleanupExecutionResult, 'actions'> {
  actions: PresentedCleanupAction[]
}

// Application leftovers, found beside the rules.
export interface ApplicationLeftoverCandidate {
  candidateId: string
  applicationIdentifier: string
  applicationName: string
  source: string
  path: string
  bytes: number
  fileCount: number
  defaultSelected: boolean
  snapshotFingerprint: string
}

export interface ApplicationLeftoverScanResult {
  supported: boolean
  inventoryComplete: boolean
  accessLimited: boolean
  candidates: ApplicationLeftoverCandidate[]
  totalBytes: number
  totalFileCount: number
  scannedAtMs: number
}

export interface ApplicationLeftoverActionResult {
  candidateId: string
  status: string
  releasedBytes: number
  [field: string]: unknown
}

export interface ApplicationLeftoverExecutionResult {
  dryRun: boolean
  expectedBytes: number
  releasedBytes: number
  affectedItemCount: number
  failedItemCount: number
  historySaved: boolean
  actions: ApplicationLeftoverActionResult[]
}

export interface ApplicationLeftoverPlanItem {
  candidateId: string
  expectedBytes: number
  expectedFileCount: number
  expectedSnapshotFingerprint: string
}

export const SpecialCleanupRuleIds = {
  aiModelCoquiTts: 'special.ai-model-coqui-tts',
  aiModelGpt4All: 'special.ai-model-gpt4all',
  aiModelHuggingFace: 'special.ai-model-hugging-face',
  aiModelJan: 'special.ai-model-jan',
  aiModelKeras: 'special.ai-model-keras',
  aiModelLmStudio: 'special.ai-model-lm-studio',
  aiModelModelScope: 'special.ai-model-modelscope',
  aiModelOllama: 'special.ai-model-ollama',
  aiModelOpenAiClip: 'special.ai-model-openai-clip',
  aiModelPytorch: 'special.ai-model-pytorch',
  aiCachePytorchHubRepositories: 'special.ai-cache-pytorch-hub-repositories',
  aiModelTensorFlowHub: 'special.ai-model-tensorflow-hub',
  aiModelWhisper: 'special.ai-model-whisper',
  dockerBuildCache: 'special.docker-build-cache',
  macosUniversalBinaries: 'special.macos-universal-binaries',
  windowsRecycleBin: 'special.windows-recycle-bin',
} as const
