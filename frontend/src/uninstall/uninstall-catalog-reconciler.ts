import type { ApplicationUninstallBatchResult, ApplicationUninstallCatalog } from './records'

/** Ready for uninstall: ready, or a Windows uninstaller that asks for elevation itself. */
export function isReadyForUninstall(candidate: { capability: string; platform: string }): boolean {
  return (
    candidate.capability === 'ready' ||
    (candidate.platform === 'windowsRegistry' && candidate.capability === 'requiresElevation')
  )
}

const REMOVING_KINDS = new Set(['applicationBinary', 'nativeInstaller'])

/** Takes the applications a run removed out of the shown catalog. */
export const UninstallCatalogReconciler = {
  apply(catalog: ApplicationUninstallCatalog, result: ApplicationUninstallBatchResult): ApplicationUninstallCatalog {
    if (result.dryRun) return catalog
    const removed = new Set(
      result.results
        .filter((entry) =>
          entry.actions.some((action) => action.status === 'completed' && REMOVING_KINDS.has(action.kind)),
        )
        .map((entry) => entry.applicationId),
    )
    if (removed.size === 0) return catalog
    const candidates = catalog.candidates.filter((candidate) => !removed.has(candidate.applicationId))
    const readyCount = candidates.filter(isReadyForUninstall).length
    return { ...catalog, candidates, readyCount, blockedCount: candidates.length - readyCount }
  },
}
