import type { CleanupExecutionProgress, PresentedCleanupRule } from './records'

// What the execution overlay derives from the latest progress record: one row
// per rule of the run, the counts, and the bar's value. Pure, so each event
// replaces the whole view and two events never mix.

export type ExecutionItemState = 'pending' | 'active' | 'completed' | 'skipped'

export interface ExecutionItem {
  ruleId: string
  name: string
  state: ExecutionItemState
  /** A catalog key with its values, or the path of the item being removed. */
  detail: { key: string; count?: number; bytes?: number } | { path: string }
}

export interface ExecutionCounts {
  completed: number
  total: number
}

type RuleLookup = (ruleId: string) => Pick<PresentedCleanupRule, 'name' | 'fileCount'> | undefined

export function executionItem(
  ruleId: string,
  progress: CleanupExecutionProgress | null,
  rule: RuleLookup,
  fallbackName: (id: string) => string,
): ExecutionItem {
  const name = rule(ruleId)?.name ?? fallbackName(ruleId)
  const finished = progress?.completedRuleResults.filter((entry) => entry.ruleId === ruleId).at(-1)
  if (finished) {
    const figures = { count: finished.affectedItemCount, bytes: finished.releasedBytes }
    const state: ExecutionItemState =
      finished.status === 'completed' || finished.status === 'previewed' ? 'completed' : 'skipped'
    if (finished.status === 'previewed') return { ruleId, name, state, detail: { key: 'loading.cleanupItemChecked' } }
    if (finished.status === 'partial')
      return { ruleId, name, state, detail: { key: 'loading.cleanupItemPartial', ...figures } }
    if (finished.status === 'blocked' || finished.status === 'failed')
      return { ruleId, name, state, detail: { key: 'loading.cleanupItemSkipped' } }
    return { ruleId, name, state, detail: { key: 'loading.cleanupItemCompleted', ...figures } }
  }
  if (progress && progress.currentRuleId === ruleId) {
    if (progress.stage === 'validating')
      return { ruleId, name, state: 'active', detail: { key: 'loading.cleanupItemValidating' } }
    if (progress.currentItemPath) return { ruleId, name, state: 'active', detail: { path: progress.currentItemPath } }
    return { ruleId, name, state: 'active', detail: { key: 'loading.cleanupItemSystemProcessing' } }
  }
  return { ruleId, name, state: 'pending', detail: { key: 'loading.cleanupItemWaiting' } }
}

export function executionCounts(progress: CleanupExecutionProgress | null, selectedCount: number): ExecutionCounts {
  const total = Math.max(progress ? progress.totalRuleCount : selectedCount, 1)
  let done = 0
  if (progress?.stage === 'validating') done = progress.validatedRuleCount ?? 0
  else if (progress?.stage === 'finalizing') done = total
  else if (progress) done = progress.completedRuleCount
  return { completed: Math.min(done, total), total }
}

/** The bar in percent: validation fills 3 to 25, cleaning the rest up to 95, finalising stands at 98. */
export function progressValue(
  progress: CleanupExecutionProgress | null,
  counts: ExecutionCounts,
  rule: RuleLookup,
): number {
  if (!progress) return 2
  if (progress.stage === 'validating') return 3 + (counts.completed / counts.total) * 22
  if (progress.stage === 'finalizing') return 98
  let share = 0
  if (progress.currentRuleId) {
    const fileCount = rule(progress.currentRuleId)?.fileCount ?? 0
    share = fileCount > 0 ? Math.min(0.95, progress.currentRuleAffectedItemCount / fileCount) : 0
  }
  const [base, span] = progress.validatedRuleCount > 0 ? [25, 70] : [3, 92]
  return base + ((counts.completed + share) / counts.total) * span
}

export function stageLabelKey(progress: CleanupExecutionProgress | null, previewing: boolean): string {
  if (progress?.stage === 'validating') return 'loading.validating'
  if (progress?.stage === 'finalizing') return 'loading.finalizing'
  return previewing ? 'loading.previewing' : 'loading.cleaning'
}

/** Whole seconds: the back end's count or the wall clock since the start, whichever is further. */
export function elapsedSeconds(
  progress: CleanupExecutionProgress | null,
  clockMs: number,
  startedAtMs: number | null,
): number {
  const wall = startedAtMs === null ? 0 : Math.max(0, clockMs - startedAtMs)
  return Math.floor(Math.max(progress?.elapsedMs ?? 0, wall) / 1000)
}

export const SLOW_STEP_HINT_SECONDS = 20
