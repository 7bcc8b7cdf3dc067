import type { OperationRecord } from '../../src/history/records'

// A finished large-file cleanup of two files; tests override what they look at.
export const record = (fields: Partial<OperationRecord> = {}): OperationRecord => ({
  operationId: 'op-1',
  category: 'largeFileCleanup',
  startedAtMs: 1_700_000_000_000,
  finishedAtMs: 1_700_000_002_000,
  dryRun: false,
  selectedItemCount: 2,
  affectedItemCount: 2,
  expectedBytes: 4096,
  releasedBytes: 2048,
  releasedBytesIsEstimate: false,
  failedItemCount: 0,
  details: { type: 'largeFileCleanup', payload: { items: [], omittedItemCount: 0 } },
  ...fields,
})
