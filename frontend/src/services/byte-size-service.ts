import { currentLocale } from '../i18n'

export { IconNames } from '../icons/icon-names'

/** Progress views refresh their elapsed time at this interval. */
export const PROGRESS_CLOCK_INTERVAL_MS = 1000

export const UnitBase = { decimal: 1000, binary: 1024 } as const
export type UnitBase = (typeof UnitBase)[keyof typeof UnitBase]

export const SizeUnit = { kilobytes: 'KB', megabytes: 'MB', gigabytes: 'GB' } as const
export type SizeUnit = (typeof SizeUnit)[keyof typeof SizeUnit]

export interface SizePreset {
  amount: number
  unit: SizeUnit
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const
const MAX_EXPONENT = UNITS.length - 1
const UNIT_EXPONENT: Record<SizeUnit, number> = { KB: 1, MB: 2, GB: 3 }

// ---- platform ---------------------------------------------------------------

function shellOs(): { platform?: string; version?: string } | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUILLVANE__?.os
}

function navigatorPlatform(): string {
  if (typeof navigator === 'undefined') throw new Error('operating-system information is unavailable')
  const nav = navigator as Navigator & { userAgentData?: { platform?: string } }
  const text = (nav.userAgentData?.platform || nav.platform || '').toLowerCase()
  if (text.startsWith('win')) return 'windows'
  if (text.startsWith('mac')) return 'macos'
  return 'linux'
}

export class PlatformService {
  /** The platform word the shell placed in the page; a browser without the shell is read from the navigator. */
  static currentPlatform(): string {
    const platform = shellOs()?.platform
    return typeof platform === 'string' && platform ? platform : navigatorPlatform()
  }
  static isMacOs(): boolean {
    return PlatformService.currentPlatform() === 'macos'
  }
  static isWindows(): boolean {
    return PlatformService.currentPlatform() === 'windows'
  }
  /**
   * Whether the page draws the Windows window frame (drag region and room for the
   * window controls). The Linux shell draws that same frame.
   */
  static drawsWindowsFrame(): boolean {
    const platform = PlatformService.currentPlatform()
    return platform === 'windows' || platform === 'linux'
  }
  static osVersion(): string {
    const version = shellOs()?.version
    if (typeof version !== 'string') throw new Error('operating-system version is unavailable')
    return version
  }
}

// ---- formatting -------------------------------------------------------------

const numberFormats = new Map<string, Intl.NumberFormat>()
const dateFormats = new Map<string, Intl.DateTimeFormat>()
const listFormats = new Map<string, Intl.ListFormat>()

// Numbers follow the interface language, never the web view's own locale
// (under LANG=C the desktop window would write "4222" where the language says "4,222").
function integerFormat(locale: string): Intl.NumberFormat {
  let format = numberFormats.get(locale)
  if (!format) {
    format = new Intl.NumberFormat(locale)
    numberFormats.set(locale, format)
  }
  return format
}

function dateFormat(locale?: string | null): Intl.DateTimeFormat {
  const key = locale || 'system'
  let format = dateFormats.get(key)
  if (!format) {
    format = new Intl.DateTimeFormat(locale || undefined, {
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    })
    dateFormats.set(key, format)
  }
  return format
}

function listFormat(locale?: string | null): Intl.ListFormat {
  const key = locale || 'system'
  let format = listFormats.get(key)
  if (!format) {
    format = new Intl.ListFormat(locale || undefined, { style: 'short', type: 'conjunction' })
    listFormats.set(key, format)
  }
  return format
}

/** Largest exponent e ≤ 4 with base^e ≤ value, found by comparison (logarithms misjudge exact powers). */
function exponentOf(value: number, base: number): number {
  let exponent = 0
  let power = base
  while (exponent < MAX_EXPONENT && power <= value) {
    exponent += 1
    power *= base
  }
  return exponent
}

/** value / base^exponent written with `decimals` digits, rounding half up, exactly for whole byte counts. */
function scaledText(value: number, base: number, exponent: number, decimals: number): string {
  if (Number.isSafeInteger(value)) {
    const scale = 10n ** BigInt(decimals)
    const numerator = BigInt(value) * scale
    const denominator = BigInt(base) ** BigInt(exponent)
    let quotient = numerator / denominator
    if ((numerator % denominator) * 2n >= denominator) quotient += 1n
    const whole = quotient / scale
    if (decimals === 0) return whole.toString()
    const fraction = (quotient % scale).toString().padStart(decimals, '0')
    return `${whole}.${fraction}`
  }
  const scaled = value / base ** exponent
  const factor = 10 ** decimals
  return (Math.floor(scaled * factor + 0.5 + 1e-9) / factor).toFixed(decimals)
}

export class FormatService {
  static bytes(value: number, base: number): string {
    if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '0 B'
    const exponent = exponentOf(value, base)
    const scaled = value / base ** exponent
    // Decimals are chosen from the unrounded value: 1,048,575 bytes read "1024 KB".
    const decimals = exponent === 0 || scaled >= 100 ? 0 : scaled >= 10 ? 1 : 2
    return `${scaledText(value, base, exponent, decimals)} ${UNITS[exponent]}`
  }

  static dateTime(milliseconds?: number | null, locale?: string | null): string {
    if (typeof milliseconds !== 'number' || !Number.isFinite(milliseconds)) return '—'
    return dateFormat(locale)
      .formatToParts(new Date(milliseconds))
      .map((part) => (part.type === 'literal' ? part.value.replace(/,\s*/g, ' ') : part.value))
      .join('')
  }

  static elapsedSeconds(start?: number | null, end?: number | null): string {
    if (typeof start !== 'number' || typeof end !== 'number') return '—'
    if (!Number.isFinite(start) || !Number.isFinite(end)) return '—'
    const seconds = Math.max(0, Math.floor((end - start) / 1000 + 0.5))
    return FormatService.integer(seconds)
  }

  static integer(value: number, locale: string = currentLocale()): string {
    return integerFormat(locale).format(value)
  }

  static list(texts: readonly string[], locale?: string | null): string {
    return listFormat(locale).format(texts)
  }

  static percent(part: number, total: number): number {
    if (!(total > 0)) return 0
    const value = (part / total) * 100
    if (!Number.isFinite(value)) return 0
    return Math.min(100, Math.max(0, value))
  }
}

export class SizePresetConverter {
  static bytes(preset: SizePreset, base: number): number {
    return preset.amount * base ** UNIT_EXPONENT[preset.unit]
  }
  static byteValues(presets: readonly SizePreset[], base: number): number[] {
    return presets.map((preset) => SizePresetConverter.bytes(preset, base))
  }
}

export class ByteSizeService {
  static currentUnitBase(): UnitBase {
    return PlatformService.isMacOs() ? UnitBase.decimal : UnitBase.binary
  }
  static bytes(value: number): string {
    return FormatService.bytes(value, ByteSizeService.currentUnitBase())
  }
  static presetOptions(presets: readonly SizePreset[]): { bytes: number; label: string }[] {
    const base = ByteSizeService.currentUnitBase()
    return presets.map((preset) => ({
      bytes: SizePresetConverter.bytes(preset, base),
      label: `${preset.amount} ${preset.unit}`,
    }))
  }
}
