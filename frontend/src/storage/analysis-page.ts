import { usePageActions } from '../app/page-actions'
import { FileActionService } from '../services/shell-services'
import { useAppStore } from '../stores/app'
import { useAnalysisStore } from './analysis-store'
import type { AnalysisEntry } from './records'

/** The folder analysis page's stores and what its requests do. */
export function useAnalysisPage() {
  const app = useAppStore()
  const analysis = useAnalysisStore()
  const { guarded, fileAction, reportError } = usePageActions()

  function analyze(path: string, refresh = false, setHome = false): void {
    // Asking again while this page's own analysis or delete runs does nothing.
    if (analysis.pending || analysis.deleting) return
    guarded(() => analysis.analyze(path, refresh, setHome))
  }

  return {
    app,
    analysis,
    analyze,
    cancel: () => analysis.cancel(),
    reportError,
    openEntry: (scanId: number, path: string) => fileAction(() => FileActionService.openAnalysisEntry(scanId, path)),
    reveal: (path: string) => fileAction(() => FileActionService.reveal(path)),
    deleteEntry: (entry: AnalysisEntry) => guarded(() => analysis.deletePermanently(entry)),
  }
}
