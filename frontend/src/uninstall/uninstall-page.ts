import { usePageActions } from '../app/page-actions'
import { useApplicationsStore } from '../cleanup/application-leftovers'
import { FileActionService } from '../services/shell-services'
import type { ApplicationUninstallBatchSelection } from './records'

/** The App Uninstaller page's store and what its requests do. */
export function useUninstallPage() {
  const applications = useApplicationsStore()
  const { guarded, fileAction } = usePageActions()

  return {
    applications,
    scan: () => guarded(() => applications.scanUninstallCatalog()),
    cancelScan: () => applications.cancelUninstallCatalogScan(),
    prepare: (selections: ApplicationUninstallBatchSelection[]) =>
      guarded(() => applications.prepareUninstall(selections)),
    cancelPlan: () => applications.clearPreparedUninstall(),
    execute: () => guarded(() => applications.executePreparedUninstall()),
    cancelExecution: () => applications.cancelUninstallExecution(),
    open: (path: string) => fileAction(() => FileActionService.reveal(path)),
  }
}
