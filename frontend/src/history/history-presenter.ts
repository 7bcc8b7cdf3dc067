import { optionalLookup, translate } from '../i18n'
import { ByteSizeService, FormatService } from '../services/byte-size-service'
import { PathService } from '../services/path'
import type {
  DeepCleanupPayload,
  FileCleanupPayload,
  OperationRecord,
  UninstallActionRecord,
  UninstallApplicationRecord,
  UninstallPayload,
} from './records'

// What the history page shows of a record: its icon, summary line, result
// space and the lines of its detail dialog. Pure over the record and the
// active language.

export type HistoryMark = 'check' | 'info' | 'minus'

export interface HistoryAmount {
  label: string
  value: string
}

export interface HistoryDetailLine {
  key: string
  mark: HistoryMark
  warning: boolean
  name: string
  /** Shown as the name's tooltip. */
  tooltip: string
  message: string
  /** The display form of a file's path (file records only). */
  path: string
  amounts: HistoryAmount[]
}

const CATEGORY_ICONS: Record<string, string> = {
  deepCleanup: 'deepCleanup',
  largeFileCleanup: 'largeFiles',
  duplicateFileCleanup: 'duplicateFiles',
}

const sum = (values: readonly number[]) => values.reduce((total, value) => total + (Number(value) || 0), 0)
const text = (key: string, fallback: string) => optionalLookup(key) ?? fallback
const isUninstall = (record: OperationRecord) => record.category === 'applicationUninstall'

function uninstallApplications(record: OperationRecord): UninstallApplicationRecord[] {
  const payload = record.details?.payload as UninstallPayload | null | undefined
  return Array.isArray(payload?.applications) ? payload.applications : []
}

function actionText(action: UninstallActionRecord): string {
  if (action.reason) return text(`history.applicationUninstallReasons.${action.reason}`, action.reason)
  return text(`history.applicationUninstallStatuses.${action.status}`, action.status)
}

function uninstallLine(record: OperationRecord, application: UninstallApplicationRecord, index: number) {
  const actions = Array.isArray(application.actions) ? application.actions : []
  const failed = actions.find((action) => action.status === 'failed')
  const cancelled = actions.find((action) => action.status === 'cancelled')
  const message = failed
    ? actionText(failed)
    : cancelled
      ? actionText(cancelled)
      : application.restartRequired
        ? translate('applicationUninstall.restartRequired')
        : translate('history.applicationUninstallStatuses.completed')
  const amounts: HistoryAmount[] = [
    {
      label: translate('history.expected'),
      value: ByteSizeService.bytes(sum(actions.map((action) => action.expectedBytes))),
    },
    cancelled
      ? { label: translate('history.notCounted'), value: '' }
      : {
          label: HistoryPresenter.resultLabel(record),
          value: ByteSizeService.bytes(sum(actions.map((action) => action.releasedBytes))),
        },
  ]
  return {
    key: `application:${application.applicationId}:${index}`,
    mark: failed ? 'info' : cancelled ? 'minus' : 'check',
    warning: !!(failed || cancelled),
    name: application.applicationName,
    tooltip: application.applicationIdentifier,
    message,
    path: '',
    amounts,
  } satisfies HistoryDetailLine
}

function deepCleanupLines(payload: DeepCleanupPayload): HistoryDetailLine[] {
  const expected = translate('history.expected')
  const actual = translate('history.actual')
  const rules = (payload.cleanup?.actions ?? []).map((action, index) => {
    const named = action as { name?: string; message?: string }
    const warning = (action.failedItemCount ?? 0) > 0
    return {
      key: `rule:${action.ruleId}:${index}`,
      mark: warning ? 'info' : 'check',
      warning,
      name: named.name ?? action.ruleId,
      tooltip: '',
      message: named.message ?? String(action.status),
      path: '',
      amounts: [
        { label: expected, value: ByteSizeService.bytes(action.bytesExpected ?? 0) },
        { label: actual, value: ByteSizeService.bytes(action.releasedBytes) },
      ],
    } satisfies HistoryDetailLine
  })
  const leftovers = (payload.applicationLeftovers?.actions ?? []).map((action, index) => {
    const warning = action.status === 'failed'
    return {
      key: `leftover:${action.candidateId}:${index}`,
      mark: warning ? 'info' : 'check',
      warning,
      name: action.applicationName || action.applicationIdentifier || action.candidateId,
      tooltip: '',
      message: action.reason
        ? text(`history.applicationLeftoverReasons.${action.reason}`, action.reason)
        : text(`history.applicationLeftoverStatuses.${action.status}`, action.status),
      path: '',
      amounts: [
        { label: expected, value: ByteSizeService.bytes(action.expectedBytes) },
        { label: actual, value: ByteSizeService.bytes(action.releasedBytes) },
      ],
    } satisfies HistoryDetailLine
  })
  return [...rules, ...leftovers]
}

function fileLines(payload: FileCleanupPayload): HistoryDetailLine[] {
  return (payload.items ?? []).map((item, index) => {
    const warning = item.status === 'failed'
    return {
      key: `file:${index}:${item.path}`,
      mark: warning ? 'info' : 'check',
      warning,
      name: PathService.fileName(item.path),
      tooltip: item.path,
      message: translate(warning ? 'history.deleteFailed' : 'history.deleted'),
      path: PathService.display(item.path),
      amounts: [],
    } satisfies HistoryDetailLine
  })
}

export const HistoryPresenter = {
  icon(record: OperationRecord): string {
    if (record.dryRun) return 'search'
    return CATEGORY_ICONS[record.category] ?? 'uninstall'
  },

  categoryLabel(record: OperationRecord): string {
    return text(`history.categories.${record.category}`, record.category)
  },

  /** An uninstall counts what its actions released; the others their record's figure. */
  resultSpace(record: OperationRecord): number {
    if (isUninstall(record)) {
      return sum(
        uninstallApplications(record).map((application) =>
          sum((application.actions ?? []).map((action) => action.releasedBytes)),
        ),
      )
    }
    if (record.releasedBytesIsEstimate) return record.expectedBytes
    return record.releasedBytes ?? 0
  },

  resultLabel(record: OperationRecord): string {
    return translate(record.releasedBytesIsEstimate ? 'history.estimated' : 'history.actual')
  },

  summary(record: OperationRecord): string {
    const values = {
      items: FormatService.integer(record.selectedItemCount),
      files: FormatService.integer(record.affectedItemCount),
    }
    return isUninstall(record)
      ? translate('history.uninstallRecordSummary', values, record.selectedItemCount)
      : translate('history.recordSummary', values, record.affectedItemCount)
  },

  durationSeconds(record: OperationRecord): number {
    const seconds = Math.round((record.finishedAtMs - record.startedAtMs) / 1000)
    return Number.isFinite(seconds) ? Math.max(0, seconds) : 0
  },

  duration(record: OperationRecord): string {
    const seconds = HistoryPresenter.durationSeconds(record)
    return translate('loading.elapsedSeconds', { count: FormatService.integer(seconds) }, seconds)
  },

  listHeading(record: OperationRecord): string {
    return translate(isUninstall(record) ? 'history.uninstalledApplications' : 'history.cleanupItems')
  },

  lines(record: OperationRecord): HistoryDetailLine[] {
    const payload = record.details?.payload
    if (!payload) return []
    switch (record.details?.type) {
      case 'deepCleanup':
        return deepCleanupLines(payload as DeepCleanupPayload)
      case 'largeFileCleanup':
      case 'duplicateFileCleanup':
        return fileLines(payload as FileCleanupPayload)
      case 'applicationUninstall':
        return uninstallApplications(record).map((application, index) => uninstallLine(record, application, index))
      default:
        return []
    }
  },

  omittedItemCount(record: OperationRecord): number {
    const type = record.details?.type
    if (type !== 'largeFileCleanup' && type !== 'duplicateFileCleanup') return 0
    return (record.details?.payload as FileCleanupPayload | null)?.omittedItemCount ?? 0
  },
}
