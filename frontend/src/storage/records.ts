// Records of the storage commands, as the back end writes them over the IPC.

export interface AnalysisEntry {
  name: string
  path: string
  bytes: number
  fileCount: number
  isDirectory: boolean
}

export interface AnalysisScanResult {
  scanId: number
  root: string
  scannedAtMs: number
  totalBytes: number
  skippedCount: number
  entries: AnalysisEntry[]
}

export interface AnalysisDeleteResult {
  removedPath: string
  releasedBytes: number
  removedFileCount: number
}

/** One file of a large-file or duplicate answer. */
export interface FileEntry {
  name: string
  path: string
  parentPath: string
  bytes: number
  modifiedAtMs: number | null
}
export type LargeFileEntry = FileEntry
export type DuplicateFileEntry = FileEntry

export interface LargeFileScanResult {
  scanId: number
  root: string
  scannedAtMs: number
  minimumBytes: number
  totalBytes: number
  totalCount: number
  returnedCount: number
  truncated: boolean
  skippedCount: number
  cacheReused: boolean
  entries: LargeFileEntry[]
}

export interface PermanentDeleteBatchResult {
  removedPaths: string[]
  failed: { path: string; message: string }[]
  releasedBytes: number
}

export type DuplicateEntryKind = 'file' | 'directory'

export interface DuplicateFileGroup {
  id: string
  hash: string
  kind: DuplicateEntryKind
  bytesPerFile: number
  fileCountPerEntry: number
  reclaimableBytes: number
  entries: DuplicateFileEntry[]
}

export interface DuplicateFileScanResult {
  scanId: number
  roots: string[]
  scannedAtMs: number
  scannedFileCount: number
  skippedCount: number
  duplicateFileCount: number
  totalDuplicateBytes: number
  reclaimableBytes: number
  totalGroupCount: number
  returnedGroupCount: number
  truncated: boolean
  groups: DuplicateFileGroup[]
}

export interface DuplicateFileGroupPage {
  scanId: number
  offset: number
  nextOffset: number | null
  totalCount: number
  groups: DuplicateFileGroup[]
}

export interface DuplicateFileGroupBatch {
  operationId: number
  sequence: number
  groups: DuplicateFileGroup[]
  foundGroupCount: number
  foundFileCount: number
  foundTotalBytes: number
  foundReclaimableBytes: number
  elapsedMs: number
}

export interface PermanentDeleteCandidate {
  path: string
  expectedBytes: number
  expectedModifiedAtMs: number | null
}
