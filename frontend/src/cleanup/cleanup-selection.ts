import type {
  CleanupExecutionResult,
  CleanupRuleSource,
  CleanupRuleSummary,
  CleanupScanResult,
  CleanupSourceSelection,
} from './records'

// What a choice of rules and sources means, how it is edited, and how a scan is
// brought up to date after a run. Everything here is pure: inputs stay as given.

export type SelectionLevel = 'all' | 'partial' | 'none'
export type SelectionMode = 'smart' | 'all' | 'none' | 'manual'

type Rule = Pick<
  CleanupRuleSummary,
  'ruleId' | 'selectable' | 'recommendedSelected' | 'bytes' | 'sources' | 'sourcesTruncated'
>

/** The rule ids and source narrowings that the page shows and `execute_cleanup` receives. */
export interface Selection {
  selectedRuleIds: string[]
  sourceSelections: CleanupSourceSelection[]
}

const isBlocked = (source: CleanupRuleSource) => source.blockReason !== null && source.blockReason !== undefined
const selectionFor = (selections: readonly CleanupSourceSelection[], ruleId: string) =>
  selections.find((entry) => entry.ruleId === ruleId)
const sumBytes = (sources: readonly CleanupRuleSource[]) => sources.reduce((sum, source) => sum + source.bytes, 0)

function sameSet(a: readonly string[], b: readonly string[]): boolean {
  if (a.length !== b.length) return false
  const set = new Set(a)
  return b.every((id) => set.has(id))
}

function sameSelections(a: readonly CleanupSourceSelection[], b: readonly CleanupSourceSelection[]): boolean {
  if (a.length !== b.length) return false
  return a.every((entry) => {
    const other = selectionFor(b, entry.ruleId)
    return other !== undefined && other.mode === entry.mode && sameSet(entry.paths, other.paths)
  })
}

export const CleanupSelection = {
  recommendedRuleIds(rules: readonly Rule[]): string[] {
    return rules.filter((rule) => rule.recommendedSelected && rule.selectable).map((rule) => rule.ruleId)
  },

  selectableRuleIds(rules: readonly Rule[]): string[] {
    return rules.filter((rule) => rule.selectable).map((rule) => rule.ruleId)
  },

  /**
   * The selection after a scan: the recommended rules, each narrowed past its
   * blocked sources exactly as choosing them by hand would, so what is shown
   * selected is what a run receives.
   */
  defaultSelection(rules: readonly Rule[]): Selection {
    return CleanupSelection.setRulesSelected(
      rules,
      { selectedRuleIds: [], sourceSelections: [] },
      CleanupSelection.recommendedRuleIds(rules),
      true,
    )
  },

  foundBytes(rules: readonly Rule[]): number {
    return rules.reduce((sum, rule) => (rule.selectable ? sum + rule.bytes : sum), 0)
  },

  recommendedBytes(rules: readonly Rule[]): number {
    const smart = CleanupSelection.defaultSelection(rules)
    return CleanupSelection.selectedBytes(rules, smart.selectedRuleIds, smart.sourceSelections)
  },

  selectedRules<R extends Rule>(rules: readonly R[], selected: readonly string[]): R[] {
    const set = new Set(selected)
    return rules.filter((rule) => set.has(rule.ruleId))
  },

  selectedBytes(
    rules: readonly Rule[],
    selected: readonly string[],
    selections: readonly CleanupSourceSelection[],
  ): number {
    return CleanupSelection.selectedRules(rules, selected).reduce(
      (sum, rule) => sum + ruleBytes(rule, selectionFor(selections, rule.ruleId)),
      0,
    )
  },

  selectedBytesForRule(rule: Rule, selected: readonly string[], selections: readonly CleanupSourceSelection[]): number {
    return CleanupSelection.selectedBytes([rule], selected, selections)
  },

  ruleSelectionLevel(
    rule: Rule,
    selected: readonly string[],
    selections: readonly CleanupSourceSelection[],
  ): SelectionLevel {
    if (!selected.includes(rule.ruleId)) return 'none'
    const selection = selectionFor(selections, rule.ruleId)
    if (!selection) return 'all'
    if (selection.mode === 'exclude') return selection.paths.length > 0 ? 'partial' : 'all'
    const unblocked = rule.sources.filter((source) => !isBlocked(source))
    const listed = new Set(selection.paths)
    if (!rule.sourcesTruncated && unblocked.length > 0 && unblocked.every((source) => listed.has(source.path)))
      return 'all'
    return selection.paths.length > 0 ? 'partial' : 'none'
  },

  sourceSelected(
    ruleId: string,
    path: string,
    selected: readonly string[],
    selections: readonly CleanupSourceSelection[],
  ): boolean {
    if (!selected.includes(ruleId)) return false
    const selection = selectionFor(selections, ruleId)
    if (!selection) return true
    const listed = selection.paths.includes(path)
    return selection.mode === 'include' ? listed : !listed
  },

  /**
   * Smart and all name the selections that choosing those modes makes, blocked
   * sources left out, so a selection fresh from a scan reads as smart.
   */
  selectionMode(
    rules: readonly Rule[],
    selected: readonly string[],
    selections: readonly CleanupSourceSelection[],
  ): SelectionMode {
    if (selected.length === 0 && selections.length === 0) return 'none'
    const matches = (wanted: Selection) =>
      wanted.selectedRuleIds.length > 0 &&
      sameSet(selected, wanted.selectedRuleIds) &&
      sameSelections(selections, wanted.sourceSelections)
    if (matches(CleanupSelection.defaultSelection(rules))) return 'smart'
    const all = CleanupSelection.setRulesSelected(
      rules,
      { selectedRuleIds: [], sourceSelections: [] },
      CleanupSelection.selectableRuleIds(rules),
      true,
    )
    if (matches(all)) return 'all'
    return 'manual'
  },

  /** Chooses or leaves one source of a selectable rule; blocked sources never change. */
  toggleSource(rules: readonly Rule[], current: Selection, ruleId: string, path: string): Selection {
    const rule = rules.find((entry) => entry.ruleId === ruleId)
    const source = rule?.sources.find((entry) => entry.path === path)
    if (!rule || !rule.selectable || !source || isBlocked(source)) return current
    const selectedRuleIds = [...current.selectedRuleIds]
    const others = current.sourceSelections.filter((entry) => entry.ruleId !== ruleId)
    if (!selectedRuleIds.includes(ruleId)) {
      return {
        selectedRuleIds: [...selectedRuleIds, ruleId],
        sourceSelections: [...others, { ruleId, mode: 'include', paths: [path] }],
      }
    }
    const existing = selectionFor(current.sourceSelections, ruleId)
    if (!existing) {
      return {
        selectedRuleIds,
        sourceSelections: [...current.sourceSelections, { ruleId, mode: 'exclude', paths: [path] }],
      }
    }
    const paths = existing.paths.includes(path)
      ? existing.paths.filter((entry) => entry !== path)
      : [...existing.paths, path]
    const withoutRule = () => selectedRuleIds.filter((id) => id !== ruleId)
    if (paths.length === 0) {
      return {
        selectedRuleIds: existing.mode === 'include' ? withoutRule() : selectedRuleIds,
        sourceSelections: others,
      }
    }
    if (!rule.sourcesTruncated && paths.length === rule.sources.length) {
      return {
        selectedRuleIds: existing.mode === 'exclude' ? withoutRule() : selectedRuleIds,
        sourceSelections: others,
      }
    }
    const sourceSelections = current.sourceSelections.map((entry) =>
      entry.ruleId === ruleId ? { ...entry, paths } : entry,
    )
    return { selectedRuleIds, sourceSelections }
  },

  setRulesSelected(
    rules: readonly Rule[],
    current: Selection,
    ruleIds: readonly string[],
    selected: boolean,
  ): Selection {
    const given = new Set(ruleIds)
    const sourceSelections = current.sourceSelections.filter((entry) => !given.has(entry.ruleId))
    if (!selected) return { selectedRuleIds: current.selectedRuleIds.filter((id) => !given.has(id)), sourceSelections }
    let selectedRuleIds = [...current.selectedRuleIds]
    const select = (id: string) => {
      if (!selectedRuleIds.includes(id)) selectedRuleIds.push(id)
    }
    for (const id of ruleIds) {
      const rule = rules.find((entry) => entry.ruleId === id)
      if (!rule || rule.sourcesTruncated || !rule.sources.some(isBlocked)) {
        select(id)
        continue
      }
      const unblocked = rule.sources.filter((source) => !isBlocked(source))
      if (unblocked.length === 0) {
        selectedRuleIds = selectedRuleIds.filter((entry) => entry !== id)
        continue
      }
      select(id)
      sourceSelections.push({ ruleId: id, mode: 'include', paths: unblocked.map((source) => source.path) })
    }
    return { selectedRuleIds, sourceSelections }
  },
}

function ruleBytes(rule: Rule, selection: CleanupSourceSelection | undefined): number {
  if (!selection) return rule.bytes
  const listed = new Set(selection.paths)
  const listedBytes = sumBytes(rule.sources.filter((source) => listed.has(source.path)))
  return selection.mode === 'include' ? listedBytes : Math.max(0, rule.bytes - listedBytes)
}

export interface RuleEffect {
  affectedItemCount: number
  releasedBytes: number
}

function ruleEffects(answer: CleanupExecutionResult): Map<string, RuleEffect> {
  const effects = new Map<string, RuleEffect>()
  for (const action of answer.actions) {
    const effect = effects.get(action.ruleId) ?? { affectedItemCount: 0, releasedBytes: 0 }
    effects.set(action.ruleId, {
      affectedItemCount: effect.affectedItemCount + action.affectedItemCount,
      releasedBytes: effect.releasedBytes + action.releasedBytes,
    })
  }
  return effects
}

const remainingStatus = (rule: CleanupRuleSummary) => (rule.requiresAppClose ? 'requiresClose' : 'found')

export const CleanupScanReconciler = {
  hasVerifiedEffect(effect: RuleEffect): boolean {
    return effect.affectedItemCount > 0 || effect.releasedBytes > 0
  },

  completedRuleIds(answer: CleanupExecutionResult): Set<string> {
    const statuses = new Map<string, boolean>()
    for (const action of answer.actions)
      statuses.set(action.ruleId, (statuses.get(action.ruleId) ?? true) && action.status === 'completed')
    return new Set([...statuses].filter(([, completed]) => completed).map(([id]) => id))
  },

  invalidatedSourceRuleIds(answer: CleanupExecutionResult): Set<string> {
    const completed = CleanupScanReconciler.completedRuleIds(answer)
    const ids = answer.actions
      .filter((action) => !completed.has(action.ruleId) && (action.affectedItemCount > 0 || action.releasedBytes > 0))
      .map((action) => action.ruleId)
    return new Set(ids)
  },

  cleanedRule<R extends CleanupRuleSummary>(rule: R): R {
    return { ...rule, bytes: 0, fileCount: 0, sources: [], sourceCount: 0, selectable: false, status: 'clean' }
  },

  /**
   * The rule after a completed run. When its sources were truncated and only
   * some were included, the unlisted part is still on disk: what remains is the
   * rule's totals less the sent sources', and the rule is not clean.
   */
  remainingRule<R extends CleanupRuleSummary>(rule: R, sent: CleanupSourceSelection | undefined): R {
    if (!sent) return CleanupScanReconciler.cleanedRule(rule)
    const listed = new Set(sent.paths)
    const remaining = rule.sources.filter((source) =>
      sent.mode === 'include' ? !listed.has(source.path) : listed.has(source.path),
    )
    if (sent.mode === 'include' && rule.sourcesTruncated) {
      const cleaned = rule.sources.filter((source) => listed.has(source.path))
      return {
        ...rule,
        bytes: Math.max(0, rule.bytes - sumBytes(cleaned)),
        fileCount: Math.max(0, rule.fileCount - cleaned.reduce((sum, source) => sum + source.fileCount, 0)),
        sources: remaining,
        sourceCount: Math.max(0, rule.sourceCount - cleaned.length),
        selectable: true,
        status: remainingStatus(rule),
      }
    }
    if (remaining.length === 0) return CleanupScanReconciler.cleanedRule(rule)
    return {
      ...rule,
      bytes: sumBytes(remaining),
      fileCount: remaining.reduce((sum, source) => sum + source.fileCount, 0),
      sources: remaining,
      sourceCount: remaining.length,
      selectable: true,
      status: remainingStatus(rule),
    }
  },

  remainingPartialRule<R extends CleanupRuleSummary>(rule: R, effect: RuleEffect): R {
    const bytes = Math.max(0, rule.bytes - effect.releasedBytes)
    const fileCount = Math.max(0, rule.fileCount - effect.affectedItemCount)
    if (bytes === 0 && fileCount === 0) return CleanupScanReconciler.cleanedRule(rule)
    return {
      ...rule,
      bytes,
      fileCount,
      sources: [],
      sourceCount: 0,
      sourcesTruncated: true,
      selectable: true,
      status: remainingStatus(rule),
    }
  },

  apply<S extends CleanupScanResult>(
    scan: S,
    answer: CleanupExecutionResult,
    sent: readonly CleanupSourceSelection[],
  ): S {
    if (answer.dryRun) return scan
    const completed = CleanupScanReconciler.completedRuleIds(answer)
    const effects = ruleEffects(answer)
    const verified = [...effects.values()].some(CleanupScanReconciler.hasVerifiedEffect)
    if (completed.size === 0 && !verified) return scan
    let changed = false
    const rules = scan.rules.map((rule) => {
      const effect = effects.get(rule.ruleId)
      let next = rule
      if (completed.has(rule.ruleId)) next = CleanupScanReconciler.remainingRule(rule, selectionFor(sent, rule.ruleId))
      else if (effect && CleanupScanReconciler.hasVerifiedEffect(effect))
        next = CleanupScanReconciler.remainingPartialRule(rule, effect)
      if (next !== rule) changed = true
      return next
    })
    if (!changed) return scan
    const selectable = rules.filter((rule) => rule.selectable)
    return {
      ...scan,
      rules,
      safeBytes: selectable.filter((rule) => rule.risk === 'safe').reduce((sum, rule) => sum + rule.bytes, 0),
      reclaimableBytes: selectable.reduce((sum, rule) => sum + rule.bytes, 0),
    }
  },

  /** The selection that stays after a real run: cleaned rules and narrowings that no longer hold leave it. */
  pruneSelection(
    current: Selection,
    answer: CleanupExecutionResult,
    sent: readonly CleanupSourceSelection[],
  ): Selection {
    const completed = CleanupScanReconciler.completedRuleIds(answer)
    const invalidated = CleanupScanReconciler.invalidatedSourceRuleIds(answer)
    const narrowed = new Set(sent.map((entry) => entry.ruleId))
    return {
      selectedRuleIds: current.selectedRuleIds.filter(
        (id) => !completed.has(id) && !(invalidated.has(id) && narrowed.has(id)),
      ),
      sourceSelections: current.sourceSelections.filter(
        (entry) => !completed.has(entry.ruleId) && !invalidated.has(entry.ruleId),
      ),
    }
  },
}
