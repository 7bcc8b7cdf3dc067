import type {
  ApplicationUninstallBatchPlan,
  ApplicationUninstallBatchResult,
  ApplicationUninstallBatchSelection,
  ApplicationUninstallCatalogEntry,
  ApplicationUninstallComponent,
  ApplicationUninstallExecutionProgress,
} from './records'
import { isReadyForUninstall } from './uninstall-catalog-reconciler'

// The App Uninstaller's view rules: display status, filters, search, sort
// keys, the selection and the execution list. Pure over their inputs.

export { isReadyForUninstall }

export type DisplayStatus =
  'orphanedRegistration' | 'applicationRunning' | 'readyForReview' | 'requiresElevation' | 'viewOnly'

/** First match wins. */
export function displayStatus(candidate: ApplicationUninstallCatalogEntry): DisplayStatus {
  if (candidate.recordState === 'orphanedRegistration') return 'orphanedRegistration'
  if (candidate.capability === 'applicationRunning') return 'applicationRunning'
  if (candidate.capability === 'requiresElevation')
    return candidate.platform === 'windowsRegistry' ? 'readyForReview' : 'requiresElevation'
  if (candidate.capability === 'ready') return 'readyForReview'
  return 'viewOnly'
}

export type UninstallFilter = 'all' | 'ready' | 'requiresElevation' | 'running' | 'unavailable'
export const WINDOWS_FILTERS: readonly UninstallFilter[] = ['all', 'ready', 'running', 'unavailable']
export const OTHER_FILTERS: readonly UninstallFilter[] = ['all', 'ready', 'requiresElevation', 'running', 'unavailable']

export function passesFilter(candidate: ApplicationUninstallCatalogEntry, filter: UninstallFilter): boolean {
  switch (filter) {
    case 'all':
      return true
    case 'ready':
      return isReadyForUninstall(candidate)
    case 'requiresElevation':
      return candidate.platform === 'macosBundle' && candidate.capability === 'requiresElevation'
    case 'running':
      return candidate.capability === 'applicationRunning'
    case 'unavailable':
      return (
        !isReadyForUninstall(candidate) &&
        candidate.capability !== 'requiresElevation' &&
        candidate.capability !== 'applicationRunning'
      )
  }
}

export function passesSearch(candidate: ApplicationUninstallCatalogEntry, text: string): boolean {
  const needle = text.trim().toLocaleLowerCase()
  if (!needle) return true
  return [candidate.name, candidate.publisher, candidate.primaryIdentifier].some(
    (value) => !!value && value.toLocaleLowerCase().includes(needle),
  )
}

/** The date a row shows and sorts by: installed on Windows, last used elsewhere. */
export function dateValue(candidate: ApplicationUninstallCatalogEntry): number | null {
  const value = candidate.platform === 'windowsRegistry' ? candidate.installedAtMs : candidate.lastUsedAtMs
  return typeof value === 'number' ? value : null
}

export type SortColumn = 'name' | 'status' | 'size' | 'date'
export type SortKey = `${SortColumn}${'Ascending' | 'Descending'}`

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })
const CAPABILITY_RANK: Record<string, number> = {
  ready: 0,
  requiresElevation: 1,
  applicationRunning: 2,
  viewOnly: 3,
  protectedApplication: 4,
}
type Entry = ApplicationUninstallCatalogEntry
const byName = (a: Entry, b: Entry) => collator.compare(a.name, b.name)
const rank = (entry: Entry) => CAPABILITY_RANK[entry.capability] ?? 5
/** A missing date is smaller than any date. */
function byDate(a: Entry, b: Entry): number {
  const x = dateValue(a)
  const y = dateValue(b)
  if (x === y) return 0
  if (x === null) return -1
  if (y === null) return 1
  return x - y
}

const COMPARATORS: Record<SortKey, (a: Entry, b: Entry) => number> = {
  nameAscending: byName,
  nameDescending: (a, b) => byName(b, a),
  statusAscending: (a, b) => rank(a) - rank(b) || byName(a, b),
  statusDescending: (a, b) => rank(b) - rank(a) || byName(a, b),
  // Unknown sizes (0) come after every known one in both directions.
  sizeAscending: (a, b) =>
    Number(a.totalBytes === 0) - Number(b.totalBytes === 0) || a.totalBytes - b.totalBytes || byName(a, b),
  sizeDescending: (a, b) =>
    Number(a.totalBytes === 0) - Number(b.totalBytes === 0) || b.totalBytes - a.totalBytes || byName(a, b),
  dateAscending: (a, b) => byDate(a, b) || byName(a, b),
  dateDescending: (a, b) => byDate(b, a) || byName(a, b),
}

/** Sorted copy; the sort is stable, so equal keys keep the catalog's order. */
export function sortCandidates(candidates: readonly Entry[], key: SortKey): Entry[] {
  return [...candidates].sort(COMPARATORS[key])
}

export function sortColumn(key: SortKey): SortColumn {
  return key.replace(/(Ascending|Descending)$/, '') as SortColumn
}
export function isAscending(key: SortKey): boolean {
  return key.endsWith('Ascending')
}
/** The current column flips; another column starts by name ascending or descending for the rest. */
export function nextSortKey(current: SortKey, column: SortColumn): SortKey {
  if (sortColumn(current) === column) return `${column}${isAscending(current) ? 'Descending' : 'Ascending'}`
  return column === 'name' ? 'nameAscending' : `${column}Descending`
}

export function visibleCandidates(
  candidates: readonly Entry[],
  filter: UninstallFilter,
  search: string,
  key: SortKey,
): Entry[] {
  return sortCandidates(
    candidates.filter((candidate) => passesFilter(candidate, filter) && passesSearch(candidate, search)),
    key,
  )
}

export function defaultComponentIds(candidate: Entry): string[] {
  return candidate.components.filter((component) => component.defaultSelected).map((c) => c.componentId)
}

// ---- selection -------------------------------------------------------------

export interface UninstallSelection {
  /** Selected application ids in the order they were chosen. */
  ids: string[]
  components: Record<string, string[]>
}

export const emptySelection = (): UninstallSelection => ({ ids: [], components: {} })

function without(selection: UninstallSelection, id: string): UninstallSelection {
  const components = { ...selection.components }
  delete components[id]
  return { ids: selection.ids.filter((entry) => entry !== id), components }
}

export const SelectionRules = {
  toggleApplication(selection: UninstallSelection, candidate: Entry): UninstallSelection {
    if (selection.ids.includes(candidate.applicationId)) return without(selection, candidate.applicationId)
    const defaults = defaultComponentIds(candidate)
    if (defaults.length === 0) return selection
    return {
      ids: [...selection.ids, candidate.applicationId],
      components: { ...selection.components, [candidate.applicationId]: defaults },
    }
  },

  toggleComponent(
    selection: UninstallSelection,
    candidate: Entry,
    component: ApplicationUninstallComponent,
  ): UninstallSelection {
    if (component.risk === 'required') return selection
    const id = candidate.applicationId
    const selected = selection.ids.includes(id)
    const start = selected ? (selection.components[id] ?? []) : defaultComponentIds(candidate)
    const next = start.includes(component.componentId)
      ? start.filter((entry) => entry !== component.componentId)
      : [...start, component.componentId]
    return {
      ids: selected ? selection.ids : [...selection.ids, id],
      components: { ...selection.components, [id]: next },
    }
  },

  /** The header checkbox: on adds every ready visible application with defaults, off removes every ready one. */
  setVisible(selection: UninstallSelection, visible: readonly Entry[], on: boolean): UninstallSelection {
    const ready = visible.filter(isReadyForUninstall)
    if (!on) {
      const gone = new Set(ready.map((candidate) => candidate.applicationId))
      const components = { ...selection.components }
      for (const id of gone) delete components[id]
      return { ids: selection.ids.filter((id) => !gone.has(id)), components }
    }
    const ids = [...selection.ids]
    const components = { ...selection.components }
    for (const candidate of ready) {
      if (ids.includes(candidate.applicationId)) continue
      const defaults = defaultComponentIds(candidate)
      if (defaults.length === 0) continue
      ids.push(candidate.applicationId)
      components[candidate.applicationId] = defaults
    }
    return { ids, components }
  },

  /** Keeps only applications still present and ready, with their components. */
  keepReady(selection: UninstallSelection, readyIds: ReadonlySet<string>): UninstallSelection {
    if (selection.ids.every((id) => readyIds.has(id))) return selection
    const ids = selection.ids.filter((id) => readyIds.has(id))
    return { ids, components: Object.fromEntries(ids.map((id) => [id, selection.components[id] ?? []])) }
  },

  only(candidate: Entry): UninstallSelection {
    const defaults = defaultComponentIds(candidate)
    return { ids: [candidate.applicationId], components: { [candidate.applicationId]: defaults } }
  },

  requests(selection: UninstallSelection): ApplicationUninstallBatchSelection[] {
    return selection.ids.map((applicationId) => ({
      applicationId,
      componentIds: [...(selection.components[applicationId] ?? [])],
    }))
  },
}

export type HeaderCheckState = { checked: boolean; indeterminate: boolean; disabled: boolean }

export function headerCheckState(
  selection: UninstallSelection,
  visible: readonly Entry[],
  busy: boolean,
): HeaderCheckState {
  const selectable = visible.filter(isReadyForUninstall).map((candidate) => candidate.applicationId)
  const chosen = selectable.filter((id) => selection.ids.includes(id)).length
  return {
    checked: selectable.length > 0 && chosen === selectable.length,
    indeterminate: chosen > 0 && chosen < selectable.length,
    disabled: busy || selectable.length === 0,
  }
}

/** Ready candidates that are selected, in catalog order. */
export function selectedApplications(candidates: readonly Entry[], selection: UninstallSelection): Entry[] {
  const chosen = new Set(selection.ids)
  return candidates.filter((candidate) => isReadyForUninstall(candidate) && chosen.has(candidate.applicationId))
}

export function selectedBytes(candidates: readonly Entry[], selection: UninstallSelection): number {
  let total = 0
  for (const candidate of selectedApplications(candidates, selection)) {
    const ids = new Set(selection.components[candidate.applicationId] ?? [])
    for (const component of candidate.components) if (ids.has(component.componentId)) total += component.bytes
  }
  return total
}

export function touchesUserData(candidates: readonly Entry[], selection: UninstallSelection): boolean {
  return selectedApplications(candidates, selection).some((candidate) => {
    const ids = new Set(selection.components[candidate.applicationId] ?? [])
    return candidate.components.some((component) => component.risk === 'userData' && ids.has(component.componentId))
  })
}

export function isNativeBatch(plan: ApplicationUninstallBatchPlan | null, selected: readonly Entry[]): boolean {
  if (plan && plan.plans.length > 0)
    if (plan.plans.every((entry) => entry.items.some((item) => item.kind === 'nativeInstaller'))) return true
  return (
    selected.length > 0 &&
    selected.every((candidate) => candidate.components.some((component) => component.kind === 'nativeInstaller'))
  )
}

// ---- execution -------------------------------------------------------------

export type ExecutionItemState = 'pending' | 'active' | 'completed' | 'cancelled' | 'failed'

export interface ExecutionItem {
  applicationId: string
  name: string | null
  state: ExecutionItemState
  interactive: boolean
}

export function executionItems(
  plan: ApplicationUninstallBatchPlan | null,
  progress: ApplicationUninstallExecutionProgress | null,
  candidates: readonly Entry[],
  preview: ApplicationUninstallBatchResult | null,
): ExecutionItem[] {
  if (!plan) return []
  const byId = new Map(candidates.map((candidate) => [candidate.applicationId, candidate]))
  return plan.plans.map((entry) => {
    const done = progress?.completedApplications.find((item) => item.applicationId === entry.applicationId)
    const active = !done && progress?.stage === 'uninstalling' && progress.currentApplicationId === entry.applicationId
    const candidate = byId.get(entry.applicationId)
    const previewed = preview?.results.find((result) => result.applicationId === entry.applicationId)
    return {
      applicationId: entry.applicationId,
      name: candidate?.name || previewed?.applicationName || null,
      state: done ? done.status : active ? 'active' : 'pending',
      interactive: candidate?.executionMode === 'interactive',
    }
  })
}

export function executionBar(
  plan: ApplicationUninstallBatchPlan | null,
  progress: ApplicationUninstallExecutionProgress | null,
): { completed: number; total: number; percent: number } {
  const total = progress?.totalApplicationCount ?? plan?.plans.length ?? 0
  const completed = progress?.completedApplicationCount ?? 0
  const percent = total === 0 ? 0 : Math.min(100, (completed / total) * 100)
  return { completed: Math.min(completed, total), total, percent }
}
