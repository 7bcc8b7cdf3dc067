// Recognising the back end's CommandError values and turning any failure into
// the code, reason and diagnostic text that the banner and the logs use.

export const CommandErrorCode = {
  invalidInput: 'invalidInput',
  operationBusy: 'operationBusy',
  operationCancelled: 'operationCancelled',
  operationFailed: 'operationFailed',
  permissionDenied: 'permissionDenied',
  persistenceFailed: 'persistenceFailed',
  taskJoinFailed: 'taskJoinFailed',
} as const
export type CommandErrorCode = (typeof CommandErrorCode)[keyof typeof CommandErrorCode]

export const CommandErrorReason = {
  resourceBusy: 'resourceBusy',
  accessDeniedOrBusy: 'accessDeniedOrBusy',
  itemChanged: 'itemChanged',
  protectedItem: 'protectedItem',
} as const
export type CommandErrorReason = (typeof CommandErrorReason)[keyof typeof CommandErrorReason]

export interface CommandError {
  code: CommandErrorCode
  details: Record<string, string>
  retryable: boolean
}

const CODES = new Set<string>(Object.values(CommandErrorCode))
const REASONS = new Set<string>(Object.values(CommandErrorReason))

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function parseCommandError(value: unknown): CommandError | null {
  if (!isPlainObject(value)) return null
  if (typeof value.code !== 'string' || !CODES.has(value.code)) return null
  if (typeof value.retryable !== 'boolean') return null
  const details = value.details
  if (!isPlainObject(details)) return null
  if (!Object.values(details).every((entry) => typeof entry === 'string')) return null
  return value as unknown as CommandError
}

export function commandErrorReason(record: CommandError | null | undefined): CommandErrorReason | null {
  const reason = record?.details?.reason
  return typeof reason === 'string' && REASONS.has(reason) ? (reason as CommandErrorReason) : null
}

export function describeError(value: unknown): string {
  const record = parseCommandError(value)
  if (record) return JSON.stringify(record)
  if (value instanceof Error) return value.message
  if (typeof value === 'string') return value
  try {
    const text = String(value)
    // A plain object would read "[object Object]"; its JSON says more.
    if (text === '[object Object]') return JSON.stringify(value) ?? text
    return text
  } catch {
    return Object.prototype.toString.call(value)
  }
}

/** The message keys of the banner's title and message for a code and a reason. */
export function bannerKeys(
  code: CommandErrorCode | null,
  reason: CommandErrorReason | null,
): { title: string; message: string | null } {
  if (reason) return { title: `errorReasons.${reason}.title`, message: `errorReasons.${reason}.message` }
  if (code) return { title: `errorTitles.${code}`, message: `errors.${code}` }
  return { title: 'common.operationFailed', message: null }
}
