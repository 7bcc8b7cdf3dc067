import type {
  CleanupActionResult,
  CleanupExecutionResult,
  CleanupRuleSummary,
  CleanupScanResult,
  OperationRecordLike,
  PresentedCleanupAction,
  PresentedCleanupResult,
  PresentedCleanupRule,
  PresentedCleanupScan,
} from './records'

// Attaches the words of the interface language to the cleanup records; the
// records themselves stay as the back end sent them.

export type CleanupTextLookup = (key: string, values?: Record<string, unknown>) => string | null

const ENTRY = 'cleanupRules.entries.'

export const CleanupPresenter = {
  fallbackName(ruleId: string): string {
    const tail = ruleId.slice(ruleId.lastIndexOf('.') + 1)
    return tail
      .split(/[-_]+/)
      .filter((piece) => piece !== '')
      .map((piece) => piece.charAt(0).toLocaleUpperCase() + piece.slice(1))
      .join(' ')
  },

  ruleName(ruleId: string, lookup: CleanupTextLookup): string {
    return lookup(`${ENTRY}${ruleId}.name`) ?? CleanupPresenter.fallbackName(ruleId)
  },

  rule<R extends CleanupRuleSummary>(rule: R, lookup: CleanupTextLookup): R & PresentedCleanupRule {
    return {
      ...rule,
      name: CleanupPresenter.ruleName(rule.ruleId, lookup),
      description: lookup(`${ENTRY}${rule.ruleId}.description`) ?? '',
      impact: lookup(`${ENTRY}${rule.ruleId}.impact`) ?? '',
    }
  },

  snapshot(scan: CleanupScanResult, lookup: CleanupTextLookup): PresentedCleanupScan {
    return { ...scan, rules: scan.rules.map((rule) => CleanupPresenter.rule(rule, lookup)) }
  },

  action(action: CleanupActionResult, lookup: CleanupTextLookup): PresentedCleanupAction {
    const reason = action.reasonCode
      ? lookup(`cleanupRules.actionReasons.${action.reasonCode}`, {
          processes: (action.runningProcesses ?? []).join(', '),
        })
      : null
    const message = reason ?? lookup(`cleanupRules.actionMessages.${action.status}`) ?? action.status
    return { ...action, name: CleanupPresenter.ruleName(action.ruleId, lookup), message }
  },

  record(record: OperationRecordLike, lookup: CleanupTextLookup): OperationRecordLike {
    const payload = record.details?.payload
    if (!record.details || !payload) return record
    const cleanup = payload.cleanup
      ? {
          ...payload.cleanup,
          actions: (payload.cleanup.actions ?? []).map((action) => CleanupPresenter.action(action, lookup)),
        }
      : null
    return { ...record, details: { ...record.details, payload: { ...payload, cleanup } } }
  },

  records(records: readonly unknown[], lookup: CleanupTextLookup): unknown[] {
    return records.map((record) => {
      const entry = record as OperationRecordLike
      return entry?.details?.type === 'deepCleanup' ? CleanupPresenter.record(entry, lookup) : record
    })
  },

  cleanupResult(result: CleanupExecutionResult, lookup: CleanupTextLookup): PresentedCleanupResult {
    return {
      ...result,
      actions: result.actions.map((action) => CleanupPresenter.action(action, lookup)),
      record: result.record ? CleanupPresenter.record(result.record, lookup) : null,
    }
  },
}
