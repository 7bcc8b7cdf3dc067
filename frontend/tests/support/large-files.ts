import type { LargeFileEntry, LargeFileScanResult } from '../../src/storage/records'

export const MIB = 1024 * 1024

export const largeFile = (name: string, bytes: number, folder = '/data'): LargeFileEntry => ({
  name,
  path: `${folder}/${name}`,
  parentPath: folder,
  bytes,
  modifiedAtMs: 1,
})

// A finished scan of /data that listed exactly `entries`.
export const largeResult = (entries: LargeFileEntry[], minimumBytes = 100 * MIB): LargeFileScanResult => ({
  scanId: 3,
  root: '/data',
  scannedAtMs: 1,
  minimumBytes,
  totalBytes: entries.reduce((sum, entry) => sum + entry.bytes, 0),
  totalCount: entries.length,
  returnedCount: entries.length,
  truncated: false,
  skippedCount: 0,
  cacheReused: false,
  entries,
})
