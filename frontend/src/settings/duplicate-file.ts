import { SizeUnit, type SizePreset } from '../services/byte-size-service'

// Shared by the settings and the duplicate page.
export const DUPLICATE_FILE_SIZE_PRESETS: readonly SizePreset[] = [
  { amount: 200, unit: SizeUnit.kilobytes },
  { amount: 1, unit: SizeUnit.megabytes },
  { amount: 10, unit: SizeUnit.megabytes },
  { amount: 100, unit: SizeUnit.megabytes },
  { amount: 500, unit: SizeUnit.megabytes },
]
export const DEFAULT_DUPLICATE_FILE_SIZE_PRESET: SizePreset = DUPLICATE_FILE_SIZE_PRESETS[0]

export const DUPLICATE_KEEPER_RULES = ['shortestPath', 'shortestName', 'oldestModified', 'newestModified'] as const
export type DuplicateKeeperRule = (typeof DUPLICATE_KEEPER_RULES)[number]
export const DEFAULT_DUPLICATE_KEEPER_RULE: DuplicateKeeperRule = 'shortestPath'

export function isDuplicateKeeperRule(value: unknown): value is DuplicateKeeperRule {
  return typeof value === 'string' && (DUPLICATE_KEEPER_RULES as readonly string[]).includes(value)
}
