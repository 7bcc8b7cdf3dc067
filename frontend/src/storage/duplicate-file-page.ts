import { usePageActions } from '../app/page-actions'
import { FileActionService } from '../services/shell-services'
import { useAppStore } from '../stores/app'
import { showDeleteToast } from './delete-toast'
import { useDuplicateFilesStore } from './duplicate-files-store'
import type { FileCategory } from './file-category'
import type { DuplicateFileEntry } from './records'

/** The duplicate-file page's stores and what its requests do. */
export function useDuplicateFilePage() {
  const app = useAppStore()
  const duplicates = useDuplicateFilesStore()
  const { guarded, fileAction, reportError } = usePageActions()

  function find(path: string): void {
    guarded(() => duplicates.find([path], app.settings.duplicateFileMinimumBytes))
  }

  function deleteEntries(entries: DuplicateFileEntry[]): void {
    guarded(async () => {
      const answer = await duplicates.deletePermanently(entries)
      if (!answer) return
      showDeleteToast(
        'duplicate-file-delete-result',
        {
          done: 'duplicateFiles.deleteCompleted',
          warned: 'duplicateFiles.deleteCompletedWithWarnings',
          description: 'duplicateFiles.deleteCompletedDescription',
        },
        answer,
      )
    })
  }

  return {
    app,
    duplicates,
    find,
    cancel: () => duplicates.cancel(),
    reportError,
    loadMore: (category: FileCategory) => duplicates.loadMore(category),
    openEntry: (scanId: number, path: string) =>
      fileAction(() => FileActionService.openDuplicateFileEntry(scanId, path)),
    reveal: (path: string) => fileAction(() => FileActionService.reveal(path)),
    deleteEntries,
  }
}
