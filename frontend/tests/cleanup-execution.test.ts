import { describe, expect, it } from 'vitest'
import { elapsedSeconds, executionCounts, executionItem, progressValue } from '../src/cleanup/execution-progress'
import type { CleanupExecutionProgress } from '../src/cleanup/records'

const event = (fields: Partial<CleanupExecutionProgress>): CleanupExecutionProgress => ({
  stage: 'cleaning',
  plannedRuleIds: [],
  currentRuleId: null,
  currentItemPath: null,
  currentRuleAffectedItemCount: 0,
  completedRuleResults: [],
  validatedRuleCount: 0,
  completedRuleCount: 0,
  totalRuleCount: 4,
  checkedItemCount: 0,
  checkedBytes: 0,
  affectedItemCount: 0,
  releasedBytes: 0,
  elapsedMs: 0,
  ...fields,
})
const rules = (id: string) => (id === 'big' ? { name: 'Big', fileCount: 100 } : undefined)
const bar = (progress: CleanupExecutionProgress | null, selected = 4) =>
  progressValue(progress, executionCounts(progress, selected), rules)

describe('the execution overlay', () => {
  it.each([
    ['no event yet', null, 2, [0, 4]],
    ['validating, two of four checked', event({ stage: 'validating', validatedRuleCount: 2 }), 14, [2, 4]],
    [
      'cleaning after validation, current rule 60 of 100 files',
      event({ validatedRuleCount: 4, completedRuleCount: 1, currentRuleId: 'big', currentRuleAffectedItemCount: 60 }),
      53,
      [1, 4],
    ],
    [
      'cleaning with the current share held at 0.95',
      event({ validatedRuleCount: 4, completedRuleCount: 1, currentRuleId: 'big', currentRuleAffectedItemCount: 400 }),
      59.125,
      [1, 4],
    ],
    ['cleaning without validation, none done', event({ totalRuleCount: 2 }), 3, [0, 2]],
    ['cleaning without validation, one of two done', event({ totalRuleCount: 2, completedRuleCount: 1 }), 49, [1, 2]],
    [
      'a current rule the scan does not hold',
      event({ totalRuleCount: 2, currentRuleId: 'gone', currentRuleAffectedItemCount: 9 }),
      3,
      [0, 2],
    ],
    ['finalizing', event({ stage: 'finalizing', completedRuleCount: 3 }), 98, [4, 4]],
  ] as const)('%s: the bar and the counts', (_, progress, value, [completed, total]) => {
    expect(bar(progress)).toBeCloseTo(value, 6)
    expect(executionCounts(progress, 4)).toEqual({ completed, total })
  })

  it.each([
    ['partial', 'skipped', 'loading.cleanupItemPartial'],
    ['previewed', 'completed', 'loading.cleanupItemChecked'],
    ['completed', 'completed', 'loading.cleanupItemCompleted'],
    ['blocked', 'skipped', 'loading.cleanupItemSkipped'],
  ])('a rule finished as %s reads %s', (status, state, key) => {
    const item = executionItem(
      'big',
      event({ completedRuleResults: [{ ruleId: 'big', status, affectedItemCount: 3, releasedBytes: 9 }] }),
      rules,
      (id) => id,
    )
    expect(item.state).toBe(state)
    expect(item.detail).toMatchObject({ key })
  })

  it('shows the removed item on the active row, and names a rule the scan lacks by its fallback', () => {
    expect(
      executionItem('big', event({ currentRuleId: 'big', currentItemPath: '/x/y' }), rules, (id) => id),
    ).toMatchObject({ state: 'active', detail: { path: '/x/y' } })
    expect(executionItem('gone', null, rules, () => 'Gone')).toMatchObject({ name: 'Gone', state: 'pending' })
  })

  it('never lowers the elapsed time when an event lags the wall clock', () => {
    expect(elapsedSeconds(event({ elapsedMs: 1000 }), 10_500, 1000)).toBe(9)
    expect(elapsedSeconds(event({ elapsedMs: 12_000 }), 10_500, 1000)).toBe(12)
    expect(elapsedSeconds(null, 10_500, null)).toBe(0)
  })
})
