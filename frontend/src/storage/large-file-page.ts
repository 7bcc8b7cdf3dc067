import { usePageActions } from '../app/page-actions'
import { FileActionService } from '../services/shell-services'
import { useSettingsSaver } from '../settings/settings-page'
import { useAppStore } from '../stores/app'
import { showDeleteToast } from './delete-toast'
import { useLargeFilesStore } from './large-files-store'
import type { LargeFileEntry } from './records'

/** The large-file page's stores and what its requests do. */
export function useLargeFilePage() {
  const app = useAppStore()
  const largeFiles = useLargeFilesStore()
  const { guarded, fileAction, reportError } = usePageActions()
  const settings = useSettingsSaver()

  function find(path: string, refresh: boolean): void {
    guarded(() => largeFiles.find(path, app.settings.largeFileMinimumBytes, refresh))
  }

  function updateMinimum(bytes: number): void {
    if (bytes === app.settings.largeFileMinimumBytes) return
    settings.save({ ...app.settings, largeFileMinimumBytes: bytes })
  }

  function deleteMany(entries: LargeFileEntry[]): void {
    guarded(async () => {
      const answer = await largeFiles.deleteManyPermanently(entries)
      if (!answer) return
      showDeleteToast(
        'large-file-delete-result',
        {
          done: 'largeFiles.deleteCompleted',
          warned: 'largeFiles.deleteCompletedWithWarnings',
          description: 'largeFiles.deleteCompletedDescription',
        },
        answer,
      )
    })
  }

  return {
    app,
    largeFiles,
    find,
    cancel: () => largeFiles.cancel(),
    reportError,
    updateMinimum,
    openEntry: (scanId: number, path: string) => fileAction(() => FileActionService.openLargeFileEntry(scanId, path)),
    reveal: (path: string) => fileAction(() => FileActionService.reveal(path)),
    deleteMany,
  }
}
