import { invoke, listen, type Unlisten } from '../services/ipc'
import type { OperationProgress } from '../types/ipc'
import type {
  AnalysisDeleteResult,
  AnalysisScanResult,
  DuplicateFileGroupBatch,
  DuplicateFileGroupPage,
  DuplicateFileScanResult,
  LargeFileScanResult,
  PermanentDeleteBatchResult,
  PermanentDeleteCandidate,
} from './records'

// Thin wrappers of the storage pages' commands and events.

const trimmedOrNull = (path: string | null | undefined) => (path && path.trim() ? path.trim() : null)

export const StorageEvents = {
  analysisProgress: 'analysis-progress',
  largeFilesProgress: 'large-files-progress',
  duplicateFilesProgress: 'duplicate-files-progress',
  duplicateFilesGroups: 'duplicate-files-groups',
} as const

export class AnalysisService {
  static analyze(path: string | null, refresh = false): Promise<AnalysisScanResult> {
    return invoke('analyze_path', { path: trimmedOrNull(path), refresh })
  }
  static listenProgress(handler: (progress: OperationProgress) => void): Promise<Unlisten> {
    return listen(StorageEvents.analysisProgress, handler)
  }
  static async cancel(): Promise<void> {
    await invoke('cancel_analysis', {})
  }
  static deletePermanently(scanId: number, selectedPath: string): Promise<AnalysisDeleteResult> {
    return invoke('delete_analysis_entry_permanently', { scanId, selectedPath })
  }
}

export class LargeFilesService {
  static find(path: string | null, minimumBytes: number, refresh = false): Promise<LargeFileScanResult> {
    return invoke('find_large_files', { path: trimmedOrNull(path), minimumBytes, refresh })
  }
  static listenProgress(handler: (progress: OperationProgress) => void): Promise<Unlisten> {
    return listen(StorageEvents.largeFilesProgress, handler)
  }
  static async cancel(): Promise<void> {
    await invoke('cancel_large_files', {})
  }
}

export class PermanentDeleteService {
  static deleteFiles(scanId: number, selectedPaths: string[]): Promise<PermanentDeleteBatchResult> {
    return invoke('delete_files_permanently', { scanId, selectedPaths })
  }
}

export class DuplicateFilesService {
  static find(roots: string[], minimumBytes: number): Promise<DuplicateFileScanResult> {
    return invoke('find_duplicate_files', { roots, minimumBytes })
  }
  static listenProgress(handler: (progress: OperationProgress) => void): Promise<Unlisten> {
    return listen(StorageEvents.duplicateFilesProgress, handler)
  }
  static listenGroups(handler: (batch: DuplicateFileGroupBatch) => void): Promise<Unlisten> {
    return listen(StorageEvents.duplicateFilesGroups, handler)
  }
  static page(scanId: number, offset: number, limit: number): Promise<DuplicateFileGroupPage> {
    return invoke('get_duplicate_file_groups', { scanId, offset, limit })
  }
  static deletePermanently(
    scanId: number,
    candidates: PermanentDeleteCandidate[],
  ): Promise<PermanentDeleteBatchResult> {
    return invoke('delete_duplicate_files_permanently', { scanId, candidates })
  }
  static async cancel(): Promise<void> {
    await invoke('cancel_duplicate_files', {})
  }
}
