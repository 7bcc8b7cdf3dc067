import { useAppStore } from '../stores/app'
import { anyTaskBusy } from './busy-guard'

/** The actions every page shares: disk tasks under the busy guard, and file-manager calls. */
export function usePageActions() {
  const app = useAppStore()

  /** Runs a disk task unless another one runs; then the busy banner shows instead. */
  function guarded(run: () => unknown): void {
    if (anyTaskBusy.value) {
      app.reportOperationBusy()
      return
    }
    void run()
  }

  /** Runs a call to the file manager; its failure shows in the error banner. */
  async function fileAction(run: () => Promise<unknown>): Promise<void> {
    try {
      await run()
    } catch (error) {
      app.reportError(error)
    }
  }

  return { guarded, fileAction, reportError: (error: unknown) => app.reportError(error) }
}
