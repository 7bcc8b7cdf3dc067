import { registerCleanupTasks } from '../cleanup/cleanup-store'
import { useApplicationsStore } from '../cleanup/application-leftovers'
import { useCleanupRunStore } from '../cleanup/cleanup-run'
import { useHistoryStore } from '../history/history-store'
import { useAnalysisStore } from '../storage/analysis-store'
import { useDuplicateFilesStore } from '../storage/duplicate-files-store'
import { useLargeFilesStore } from '../storage/large-files-store'
import { registerTaskSource } from './busy-guard'

/**
 * Registers every disk task of the storage pages, the cleanup page and the
 * uninstaller for the busy guard and the sidebar, whether or not its page was
 * shown yet; answers the release of them all.
 */
export function registerPageTasks(): () => void {
  const applications = useApplicationsStore()
  const run = useCleanupRunStore()
  const releases = [
    useAnalysisStore().registerTasks(),
    useLargeFilesStore().registerTasks(),
    useDuplicateFilesStore().registerTasks(),
    registerCleanupTasks(() => run.busy),
    useHistoryStore().registerTasks(),
    registerTaskSource('application-uninstall', {
      page: 'application-uninstall',
      busy: () => applications.uninstallBusy,
    }),
  ]
  return () => {
    for (const release of releases) release()
  }
}
