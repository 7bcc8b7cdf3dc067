import { defineStore } from 'pinia'
import { PathService } from '../services/path'
import { FrontendLogger, LogScopes } from '../services/logger-service'
import { useAppStore } from '../stores/app'
import { useHistoryStore } from '../history/history-store'
import { registerTaskSource } from '../app/busy-guard'
import type { OperationProgress } from '../types/ipc'
import { DuplicateGroupLabels, DuplicateResultPruner } from './duplicate-result'
import { FileCategory } from './file-category'
import { DuplicateFilesService } from './storage-services'
import type {
  DuplicateFileEntry,
  DuplicateFileGroup,
  DuplicateFileGroupBatch,
  DuplicateFileScanResult,
  PermanentDeleteBatchResult,
} from './records'

export const DUPLICATE_PAGE_SIZE = 40

interface DuplicateFilesState {
  result: DuplicateFileScanResult | null
  progress: OperationProgress | null
  resultComplete: boolean
  loading: boolean
  loadingMore: boolean
  nextPageOffset: number | null
  cancelling: boolean
  deleting: boolean
  activeOperationId: number | null
  lastGroupSequence: number
}

function appendNew(groups: readonly DuplicateFileGroup[], more: readonly DuplicateFileGroup[]): DuplicateFileGroup[] {
  const known = new Set(groups.map((group) => group.hash))
  const out = [...groups]
  for (const group of more) {
    if (known.has(group.hash)) continue
    known.add(group.hash)
    out.push(group)
  }
  return out
}

function sameRoots(result: DuplicateFileScanResult | null, roots: readonly string[]): boolean {
  if (!result || result.roots.length !== roots.length) return false
  return roots.every((root, i) => PathService.comparisonKey(root) === PathService.comparisonKey(result.roots[i]))
}

function countIn(groups: readonly DuplicateFileGroup[], category: FileCategory): number {
  return category === FileCategory.all
    ? groups.length
    : groups.filter((group) => DuplicateGroupLabels.category(group) === category).length
}

export const useDuplicateFilesStore = defineStore('duplicate-files', {
  state: (): DuplicateFilesState => ({
    result: null,
    progress: null,
    resultComplete: false,
    loading: false,
    loadingMore: false,
    nextPageOffset: null,
    cancelling: false,
    deleting: false,
    activeOperationId: null,
    lastGroupSequence: 0,
  }),
  getters: {
    hasMore: (state) => state.nextPageOffset !== null,
  },
  actions: {
    /** Makes the store's scans and deletes count for the shell's busy guard. */
    registerTasks(): () => void {
      return registerTaskSource('duplicate-files', {
        page: 'duplicate-files',
        busy: () => this.loading || this.deleting,
      })
    },

    async find(roots: string[], minimumBytes: number): Promise<void> {
      if (this.loading || this.deleting || roots.length === 0) return
      const app = useAppStore()
      const same = sameRoots(this.result, roots)
      this.loading = true
      this.cancelling = false
      this.progress = null
      this.loadingMore = false
      this.activeOperationId = null
      this.lastGroupSequence = 0
      if (!same) {
        this.result = null
        this.resultComplete = false
        this.nextPageOffset = null
      }
      app.clearError()
      const current = () => app.settings.duplicateFileMinimumBytes === minimumBytes
      const releases: (() => void)[] = []
      try {
        releases.push(
          await DuplicateFilesService.listenProgress((progress) => {
            if (!current()) return
            if (this.activeOperationId === null) this.activeOperationId = progress.operationId
            else if (progress.operationId !== this.activeOperationId) return
            this.progress = progress
            if (!same && this.result && !this.resultComplete) this.result.scannedFileCount = progress.itemsScanned
          }),
        )
        releases.push(
          await DuplicateFilesService.listenGroups((batch) => {
            if (!current() || same) return
            this.applyGroupBatch(batch, roots)
          }),
        )
        const answer = await DuplicateFilesService.find(roots, minimumBytes)
        if (current()) {
          this.result = answer
          this.resultComplete = true
          this.nextPageOffset = answer.groups.length < answer.returnedGroupCount ? answer.groups.length : null
        } else {
          FrontendLogger.info(LogScopes.duplicateFiles, 'stale_scan_result_ignored', {
            requestedMinimumBytes: minimumBytes,
            currentMinimumBytes: app.settings.duplicateFileMinimumBytes,
          })
          this.clearResult()
        }
      } catch (error) {
        // The back end drops its result session when a scan starts, so an
        // earlier result of the same roots can no longer be paged or deleted from.
        if (same && this.result) {
          this.resultComplete = false
          this.nextPageOffset = null
        }
        if (!this.cancelling) app.reportError(error)
      } finally {
        for (const release of releases) release()
        this.progress = null
        this.loading = false
        this.cancelling = false
        this.activeOperationId = null
      }
    },

    applyGroupBatch(batch: DuplicateFileGroupBatch, roots: string[]): void {
      if (this.activeOperationId === null) this.activeOperationId = batch.operationId
      if (
        batch.operationId !== this.activeOperationId ||
        batch.sequence <= this.lastGroupSequence ||
        this.resultComplete
      )
        return
      this.lastGroupSequence = batch.sequence
      const groups = appendNew(this.result?.groups ?? [], batch.groups)
      this.result = {
        scanId: batch.operationId,
        roots: [...roots],
        scannedAtMs: 0,
        scannedFileCount: this.progress?.itemsScanned ?? 0,
        skippedCount: 0,
        duplicateFileCount: batch.foundFileCount,
        totalDuplicateBytes: batch.foundTotalBytes,
        reclaimableBytes: batch.foundReclaimableBytes,
        totalGroupCount: batch.foundGroupCount,
        returnedGroupCount: batch.foundGroupCount,
        truncated: false,
        groups,
      }
    },

    async loadMore(category: FileCategory = FileCategory.all): Promise<void> {
      if (!this.result || !this.resultComplete || !this.hasMore || this.loading || this.loadingMore || this.deleting)
        return
      const scanId = this.result.scanId
      const before = countIn(this.result.groups, category)
      const still = () => this.result !== null && this.result.scanId === scanId
      this.loadingMore = true
      try {
        while (this.nextPageOffset !== null) {
          if (!still()) break
          const page = await DuplicateFilesService.page(scanId, this.nextPageOffset, DUPLICATE_PAGE_SIZE)
          if (!still() || page.scanId !== scanId) break
          this.result!.groups = appendNew(this.result!.groups, page.groups)
          this.nextPageOffset = page.nextOffset
          // A page resumed after a delete may start with groups already loaded,
          // so even the whole list waits for a group it did not have.
          if (countIn(this.result!.groups, category) > before) break
        }
      } catch (error) {
        if (still()) {
          this.resultComplete = false
          this.nextPageOffset = null
          useAppStore().reportError(error)
        }
      } finally {
        if (this.result === null || this.result.scanId === scanId) this.loadingMore = false
      }
    },

    async cancel(): Promise<void> {
      if (!this.loading || this.cancelling) return
      this.cancelling = true
      try {
        await DuplicateFilesService.cancel()
      } catch (error) {
        useAppStore().reportError(error)
        this.cancelling = false
      }
    },

    clearResult(): void {
      this.result = null
      this.resultComplete = false
      this.loadingMore = false
      this.nextPageOffset = null
      this.activeOperationId = null
      this.lastGroupSequence = 0
    },

    async deletePermanently(entries: DuplicateFileEntry[]): Promise<PermanentDeleteBatchResult | null> {
      if (!this.result || !this.resultComplete || this.loading || this.deleting || entries.length === 0) return null
      const app = useAppStore()
      const sent = this.result
      this.deleting = true
      app.clearError()
      try {
        const answer = await DuplicateFilesService.deletePermanently(
          sent.scanId,
          entries.map((entry) => ({
            path: entry.path,
            expectedBytes: entry.bytes,
            expectedModifiedAtMs: entry.modifiedAtMs,
          })),
        )
        if (this.result === sent) {
          const loadedBefore = sent.groups.length
          const outcome = DuplicateResultPruner.prune(sent, new Set(answer.removedPaths))
          this.result = outcome.result
          if (this.nextPageOffset !== null) {
            // The back end drops dissolved groups from its session and may move
            // a group that lost copies further down. Resuming where every
            // group not loaded yet must still lie re-reads at most a few loaded
            // groups (they are skipped by hash) and never skips one.
            const resume = Math.max(
              0,
              Math.min(this.nextPageOffset, loadedBefore) - outcome.dissolvedCount - outcome.shrunkCount,
            )
            this.nextPageOffset = resume < outcome.result.returnedGroupCount ? resume : null
          }
        }
        void useHistoryStore().load({ reportError: false })
        if (answer.failed.length > 0) {
          FrontendLogger.warn(LogScopes.duplicateFiles, 'delete_completed_with_failures', {
            removedCount: answer.removedPaths.length,
            failedCount: answer.failed.length,
            releasedBytes: answer.releasedBytes,
          })
        }
        return answer
      } catch (error) {
        app.reportError(error)
        return null
      } finally {
        this.deleting = false
      }
    },
  },
})
