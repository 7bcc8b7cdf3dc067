import { SizePresetConverter, SizeUnit, type SizePreset } from '../services/byte-size-service'
import { FALLBACK_LOCALE, isSupportedLocale, type LocaleCode } from '../i18n'
import type { Theme } from '../services/theme-service'
import {
  DEFAULT_DUPLICATE_FILE_SIZE_PRESET,
  DEFAULT_DUPLICATE_KEEPER_RULE,
  DUPLICATE_FILE_SIZE_PRESETS,
  isDuplicateKeeperRule,
  type DuplicateKeeperRule,
} from './duplicate-file'

export interface AppSettings {
  language: LocaleCode
  theme: Theme
  largeFileMinimumBytes: number
  duplicateFileMinimumBytes: number
  duplicateKeeperRule: DuplicateKeeperRule
}

export const THEMES: readonly Theme[] = ['system', 'light', 'dark']

export function isTheme(value: unknown): value is Theme {
  return typeof value === 'string' && (THEMES as readonly string[]).includes(value)
}

export const LARGE_FILE_SIZE_PRESETS: readonly SizePreset[] = [
  { amount: 50, unit: SizeUnit.megabytes },
  { amount: 100, unit: SizeUnit.megabytes },
  { amount: 500, unit: SizeUnit.megabytes },
  { amount: 1, unit: SizeUnit.gigabytes },
  { amount: 5, unit: SizeUnit.gigabytes },
]
export const DEFAULT_LARGE_FILE_SIZE_PRESET: SizePreset = LARGE_FILE_SIZE_PRESETS[1]

const FIELDS = [
  'language',
  'theme',
  'largeFileMinimumBytes',
  'duplicateFileMinimumBytes',
  'duplicateKeeperRule',
] as const

export const INVALID_DOCUMENT = 'Invalid app settings document'
export const INVALID_VALUE = 'Invalid app settings value'

export class AppSettingsModel {
  static defaults(language: LocaleCode = FALLBACK_LOCALE, base = 1024): AppSettings {
    return {
      language,
      theme: 'system',
      largeFileMinimumBytes: SizePresetConverter.bytes(DEFAULT_LARGE_FILE_SIZE_PRESET, base),
      duplicateFileMinimumBytes: SizePresetConverter.bytes(DEFAULT_DUPLICATE_FILE_SIZE_PRESET, base),
      duplicateKeeperRule: DEFAULT_DUPLICATE_KEEPER_RULE,
    }
  }

  /** The byte value of the matching preset in `base`; a value of the other base maps by position. */
  static normalizePresetBytes(value: unknown, presets: readonly SizePreset[], base = 1024): number | null {
    if (typeof value !== 'number' || !Number.isFinite(value)) return null
    const own = SizePresetConverter.byteValues(presets, base)
    if (own.includes(value)) return value
    const other = SizePresetConverter.byteValues(presets, base === 1024 ? 1000 : 1024)
    const index = other.indexOf(value)
    return index < 0 ? null : own[index]
  }

  static parse(value: unknown, base = 1024): AppSettings {
    if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error(INVALID_DOCUMENT)
    const record = value as Record<string, unknown>
    const keys = Object.keys(record)
    if (keys.length !== FIELDS.length || !FIELDS.every((field) => Object.hasOwn(record, field))) {
      throw new Error(INVALID_DOCUMENT)
    }
    const large = AppSettingsModel.normalizePresetBytes(record.largeFileMinimumBytes, LARGE_FILE_SIZE_PRESETS, base)
    const duplicate = AppSettingsModel.normalizePresetBytes(
      record.duplicateFileMinimumBytes,
      DUPLICATE_FILE_SIZE_PRESETS,
      base,
    )
    if (
      !isSupportedLocale(record.language) ||
      !isTheme(record.theme) ||
      large === null ||
      duplicate === null ||
      !isDuplicateKeeperRule(record.duplicateKeeperRule)
    ) {
      throw new Error(INVALID_VALUE)
    }
    return {
      language: record.language,
      theme: record.theme,
      largeFileMinimumBytes: large,
      duplicateFileMinimumBytes: duplicate,
      duplicateKeeperRule: record.duplicateKeeperRule,
    }
  }
}
