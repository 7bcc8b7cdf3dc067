import { computed } from 'vue'
import { CleanupPresenter } from '../cleanup/cleanup-presenter'
import { optionalLookup } from '../i18n'
import { useHistoryStore } from './history-store'
import type { OperationRecord } from './records'

/** The Cleanup History page's store: the records in the words of the current language. */
export function useHistoryPage() {
  const history = useHistoryStore()
  const records = computed(() => CleanupPresenter.records(history.records, optionalLookup) as OperationRecord[])
  return { history, records, clear: () => history.clear() }
}
