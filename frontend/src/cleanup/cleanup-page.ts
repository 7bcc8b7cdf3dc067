import { computed } from 'vue'
import { usePageActions } from '../app/page-actions'
import { optionalLookup, translate } from '../i18n'
import { FileActionService } from '../services/shell-services'
import { useAppStore } from '../stores/app'
import { useApplicationsStore } from './application-leftovers'
import { CleanupPresenter } from './cleanup-presenter'
import { useCleanupRunStore } from './cleanup-run'
import { useCleanupStore } from './cleanup-store'

/** The Deep Cleanup page's stores and what its requests do. */
export function useCleanupPage() {
  const app = useAppStore()
  const cleanup = useCleanupStore()
  const applications = useApplicationsStore()
  const run = useCleanupRunStore()
  const { fileAction } = usePageActions()

  const result = computed(() =>
    cleanup.result ? CleanupPresenter.cleanupResult(cleanup.result, optionalLookup) : null,
  )
  const loadingMessage = computed(() => {
    if (cleanup.operation === 'cancelling') return translate('loading.cancelling')
    if (cleanup.operation === 'previewing') return translate('loading.previewing')
    if (cleanup.operation === 'cleaning') return translate('loading.cleaning')
    return translate('loading.scanning')
  })

  return {
    app,
    cleanup,
    applications,
    run,
    result,
    loadingMessage,
    cancel: () => cleanup.cancelScan(),
    selectAll: (ids: string[], selected: boolean) => cleanup.setRulesSelected(ids, selected),
    toggleSource: (ruleId: string, path: string) => cleanup.toggleSource(ruleId, path),
    open: (path: string) => fileAction(() => FileActionService.reveal(path)),
  }
}
