import { describe, expect, it } from 'vitest'
import { CleanupScanReconciler, CleanupSelection, type Selection } from '../src/cleanup/cleanup-selection'
import type {
  CleanupActionResult,
  CleanupExecutionResult,
  CleanupRuleSource,
  CleanupRuleSummary,
  CleanupScanResult,
} from '../src/cleanup/records'

const source = (
  path: string,
  bytes: number,
  blockReason: CleanupRuleSource['blockReason'] = null,
  fileCount = 1,
): CleanupRuleSource => ({
  path,
  bytes,
  fileCount,
  modifiedAtMs: null,
  blockReason,
})
const rule = (ruleId: string, fields: Partial<CleanupRuleSummary> = {}): CleanupRuleSummary => {
  const sources = fields.sources ?? []
  return {
    ruleId,
    category: 'system',
    group: 'system',
    risk: 'safe',
    defaultSelected: true,
    recommendedSelected: true,
    bytes: sources.reduce((sum, entry) => sum + entry.bytes, 0),
    fileCount: sources.reduce((sum, entry) => sum + entry.fileCount, 0),
    available: true,
    selectable: true,
    status: 'found',
    runningProcesses: [],
    requiresAppClose: false,
    sourceCount: sources.length,
    sourcesTruncated: false,
    ...fields,
    sources,
  }
}
const none: Selection = { selectedRuleIds: [], sourceSelections: [] }
const scanOf = (rules: CleanupRuleSummary[]): CleanupScanResult => ({
  scannedAtMs: 1,
  disk: { name: 'd', mountPoint: '/', totalBytes: 10, availableBytes: 5, usedBytes: 5 },
  rules,
  warningCount: 0,
  safeBytes: 0,
  reclaimableBytes: 0,
})
const action = (ruleId: string, status: string, releasedBytes = 0, affectedItemCount = 0): CleanupActionResult => ({
  ruleId,
  status,
  releasedBytes,
  affectedItemCount,
  failedItemCount: 0,
})
const answerOf = (actions: CleanupActionResult[], dryRun = false): CleanupExecutionResult => ({
  planId: 'plan-1',
  planHash: 'h',
  expectedBytes: 0,
  releasedBytes: 0,
  affectedItemCount: 0,
  failedItemCount: 0,
  dryRun,
  actions,
  record: null,
  historySaved: false,
})

// a: three sources, one held open; b: plain; c: every source blocked; d: not recommended.
const a = rule('a', { sources: [source('/a/1', 10), source('/a/2', 20, 'requiresClose'), source('/a/3', 30)] })
const b = rule('b', { sources: [source('/b/1', 5), source('/b/2', 7)] })
const c = rule('c', { sources: [source('/c/1', 9, 'incompleteMeasurement')] })
const d = rule('d', { recommendedSelected: false, sources: [source('/d/1', 100)] })
const truncated = rule('t', {
  bytes: 1000,
  fileCount: 50,
  sourceCount: 6,
  sourcesTruncated: true,
  sources: [source('/t/1', 100, null, 5), source('/t/2', 200, null, 10)],
})

describe('the selection a scan leaves', () => {
  it('leaves blocked sources out, so what shows selected is what a run receives', () => {
    const selection = CleanupSelection.defaultSelection([a, b, c, d])
    expect(selection.selectedRuleIds).toEqual(['a', 'b'])
    expect(selection.sourceSelections).toEqual([{ ruleId: 'a', mode: 'include', paths: ['/a/1', '/a/3'] }])
    expect(CleanupSelection.selectedBytes([a, b, c, d], selection.selectedRuleIds, selection.sourceSelections)).toBe(
      40 + 12,
    )
    expect(CleanupSelection.ruleSelectionLevel(a, selection.selectedRuleIds, selection.sourceSelections)).toBe('all')
    expect(CleanupSelection.recommendedBytes([a, b, c, d])).toBe(52)
  })

  it.each([
    ['no recommended rule', [d], [], 'none'],
    ['the recommended rules, narrowed past blocked sources', [a, b, d], ['a', 'b'], 'smart'],
    ['every rule when every one is recommended', [a, b], ['a', 'b'], 'smart'],
    ['every selectable rule', [a, b, d], ['a', 'b', 'd'], 'all'],
  ] as const)('with %s reads the mode of that choice', (_, rules, pick, mode) => {
    const chosen = CleanupSelection.setRulesSelected([...rules], none, [...pick], true)
    expect(CleanupSelection.selectionMode([...rules], chosen.selectedRuleIds, chosen.sourceSelections)).toBe(mode)
  })

  it('reads manual for a hand-made narrowing and for a rule taken whole past its blocked source', () => {
    const rules = [a, b]
    const narrowed = CleanupSelection.toggleSource(rules, CleanupSelection.defaultSelection(rules), 'b', '/b/1')
    expect(CleanupSelection.selectionMode(rules, narrowed.selectedRuleIds, narrowed.sourceSelections)).toBe('manual')
    expect(CleanupSelection.selectionMode(rules, ['a', 'b'], [])).toBe('manual')
  })
})

describe('editing a selection', () => {
  it('sets a rule with a blocked source as an include list of the others, and refuses one whose sources are all blocked', () => {
    const chosen = CleanupSelection.setRulesSelected([a, c], none, ['a', 'c'], true)
    expect(chosen).toEqual({
      selectedRuleIds: ['a'],
      sourceSelections: [{ ruleId: 'a', mode: 'include', paths: ['/a/1', '/a/3'] }],
    })
    expect(CleanupSelection.toggleSource([c], none, 'c', '/c/1')).toEqual(none)
    expect(CleanupSelection.toggleSource([a], none, 'a', '/a/2')).toEqual(none)
  })

  it('selects a whole truncated rule even with a blocked source, since the unlisted part is unknown', () => {
    const withBlocked = { ...truncated, sources: [...truncated.sources, source('/t/x', 1, 'requiresClose')] }
    expect(CleanupSelection.setRulesSelected([withBlocked], none, ['t'], true)).toEqual({
      selectedRuleIds: ['t'],
      sourceSelections: [],
    })
  })

  it.each([
    [
      'an unselected rule gains an include list',
      none,
      '/b/1',
      { selectedRuleIds: ['b'], sourceSelections: [{ ruleId: 'b', mode: 'include', paths: ['/b/1'] }] },
    ],
    [
      'a whole rule gains an exclude list',
      { selectedRuleIds: ['b'], sourceSelections: [] },
      '/b/1',
      { selectedRuleIds: ['b'], sourceSelections: [{ ruleId: 'b', mode: 'exclude', paths: ['/b/1'] }] },
    ],
    [
      'emptying an include list deselects the rule',
      { selectedRuleIds: ['b'], sourceSelections: [{ ruleId: 'b', mode: 'include' as const, paths: ['/b/1'] }] },
      '/b/1',
      none,
    ],
    [
      'emptying an exclude list takes the whole rule again',
      { selectedRuleIds: ['b'], sourceSelections: [{ ruleId: 'b', mode: 'exclude' as const, paths: ['/b/1'] }] },
      '/b/1',
      { selectedRuleIds: ['b'], sourceSelections: [] },
    ],
    [
      'a full include list means the whole rule',
      { selectedRuleIds: ['b'], sourceSelections: [{ ruleId: 'b', mode: 'include' as const, paths: ['/b/1'] }] },
      '/b/2',
      { selectedRuleIds: ['b'], sourceSelections: [] },
    ],
    [
      'a full exclude list deselects the rule',
      { selectedRuleIds: ['b'], sourceSelections: [{ ruleId: 'b', mode: 'exclude' as const, paths: ['/b/1'] }] },
      '/b/2',
      none,
    ],
  ])('toggling a source: %s', (_, current, path, expected) => {
    expect(CleanupSelection.toggleSource([b], current as Selection, 'b', path)).toEqual(expected)
  })

  it('keeps an exclude list over every listed source of a truncated rule, with the unlisted bytes selected', () => {
    let selection: Selection = { selectedRuleIds: ['t'], sourceSelections: [] }
    selection = CleanupSelection.toggleSource([truncated], selection, 't', '/t/1')
    selection = CleanupSelection.toggleSource([truncated], selection, 't', '/t/2')
    expect(selection.sourceSelections).toEqual([{ ruleId: 't', mode: 'exclude', paths: ['/t/1', '/t/2'] }])
    expect(CleanupSelection.selectedBytes([truncated], selection.selectedRuleIds, selection.sourceSelections)).toBe(700)
  })

  it('selects a whole group and then leaves it, its narrowings dropped', () => {
    const rules = [a, b, d]
    const start = CleanupSelection.toggleSource(rules, none, 'b', '/b/2')
    const all = CleanupSelection.setRulesSelected(rules, start, ['a', 'b', 'd'], true)
    expect(all.selectedRuleIds).toEqual(['b', 'a', 'd'])
    expect(all.sourceSelections).toEqual([{ ruleId: 'a', mode: 'include', paths: ['/a/1', '/a/3'] }])
    expect(CleanupSelection.setRulesSelected(rules, all, ['a', 'b', 'd'], false)).toEqual(none)
  })

  it.each([
    [
      'an exclude list holding more than the rule',
      { ...b, bytes: 3 },
      { ruleId: 'b', mode: 'exclude' as const, paths: ['/b/1'] },
      0,
    ],
    [
      'an include list on a truncated rule',
      truncated,
      { ruleId: 't', mode: 'include' as const, paths: ['/t/2', '/nowhere'] },
      200,
    ],
  ])('counts the bytes of %s', (_, subject, selection, bytes) => {
    expect(CleanupSelection.selectedBytesForRule(subject, [subject.ruleId], [selection])).toBe(bytes)
  })
})

describe('bringing a scan up to date after a run', () => {
  const scan = scanOf([a, b, truncated, d])

  it('returns the same scan after a dry run or a run that changed nothing', () => {
    expect(CleanupScanReconciler.apply(scan, answerOf([action('b', 'completed', 12, 2)], true), [])).toBe(scan)
    expect(CleanupScanReconciler.apply(scan, answerOf([action('b', 'failed')]), [])).toBe(scan)
  })

  it('cleans a whole completed rule and recomputes the totals', () => {
    const next = CleanupScanReconciler.apply(scan, answerOf([action('b', 'completed', 12, 2)]), [])
    expect(next.rules[1]).toMatchObject({ bytes: 0, selectable: false, status: 'clean', sources: [] })
    expect(next.reclaimableBytes).toBe(60 + 1000 + 100)
  })

  it('keeps blocked and excluded sources of a completed narrowed rule', () => {
    const sent = [{ ruleId: 'a', mode: 'include' as const, paths: ['/a/1', '/a/3'] }]
    const next = CleanupScanReconciler.apply(scan, answerOf([action('a', 'completed', 40, 2)]), sent)
    expect(next.rules[0]).toMatchObject({ bytes: 20, sourceCount: 1, selectable: true, status: 'found' })
    expect(next.rules[0].sources.map((entry) => entry.path)).toEqual(['/a/2'])
  })

  it('leaves the unlisted part of a truncated rule after a partial include, never clean', () => {
    const sent = [{ ruleId: 't', mode: 'include' as const, paths: ['/t/1', '/t/2'] }]
    const next = CleanupScanReconciler.apply(scan, answerOf([action('t', 'completed', 300, 15)]), sent)
    expect(next.rules[2]).toMatchObject({
      bytes: 700,
      fileCount: 35,
      sourceCount: 4,
      sources: [],
      selectable: true,
      status: 'found',
      sourcesTruncated: true,
    })
  })

  it('shrinks a rule whose actions were completed and partial, and drops its sources', () => {
    const next = CleanupScanReconciler.apply(
      scan,
      answerOf([action('a', 'completed', 10, 1), action('a', 'partial', 5, 1)]),
      [],
    )
    expect(next.rules[0]).toMatchObject({
      bytes: 45,
      fileCount: 1,
      sources: [],
      sourceCount: 0,
      sourcesTruncated: true,
      selectable: true,
    })
  })

  it('prunes the selection: cleaned rules leave, narrowed rules cleaned in part leave, whole ones stay', () => {
    const current: Selection = {
      selectedRuleIds: ['a', 'b', 'd'],
      sourceSelections: [{ ruleId: 'a', mode: 'include', paths: ['/a/1'] }],
    }
    const answer = answerOf([
      action('a', 'partial', 5, 1),
      action('b', 'completed', 12, 2),
      action('d', 'partial', 50, 1),
    ])
    expect(CleanupScanReconciler.pruneSelection(current, answer, current.sourceSelections)).toEqual({
      selectedRuleIds: ['d'],
      sourceSelections: [],
    })
  })
})
