// Records that cross between the back end and the front end, as the front end reads them.

export type OperationStage =
  | 'analyzing'
  | 'validatingFiles'
  | 'hashingFiles'
  | 'discoveringApplications'
  | 'checkingProcesses'
  | 'validatingApplications'
  | 'inspectingApplications'

export interface OperationProgress {
  operationId: number
  currentStage: OperationStage | null
  currentPath: string | null
  itemsScanned: number
  bytesScanned: number
  completedSteps: number
  totalSteps: number
  foundItems: number
  foundBytes: number
  elapsedMs: number
}

export interface DiskInfo {
  name: string
  mountPoint: string
  totalBytes: number
  availableBytes: number
  usedBytes: number
}

export type CommandErrorCode =
  | 'invalidInput'
  | 'operationBusy'
  | 'operationCancelled'
  | 'operationFailed'
  | 'permissionDenied'
  | 'persistenceFailed'
  | 'taskJoinFailed'

export interface CommandError {
  code: CommandErrorCode | string
  details: Record<string, string>
  retryable: boolean
}

export interface ApplicationIcon {
  path: string
  dataUrl: string | null
}
