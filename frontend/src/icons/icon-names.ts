import { OUTLINE_A } from './outline-a'
import { OUTLINE_B_BY_NAME } from './glyph-lists'
import { BRAND_PATHS } from './brand-paths'

export const OWN_MARKS = ['github', 'brandLark'] as const

/** Every name the icon kit can draw. */
export const ICON_NAMES: readonly string[] = [
  ...Object.keys(OUTLINE_A),
  ...Object.keys(OUTLINE_B_BY_NAME),
  ...Object.keys(BRAND_PATHS),
  ...OWN_MARKS,
]

export type IconName = string

const ALIASES = {
  cleanup: 'sparkles',
  deepCleanup: 'brushCleaning',
  analysis: 'chartPie',
  largeFiles: 'fileSearch',
  duplicateFiles: 'copy',
  smartSelect: 'sparkles',
  aiTools: 'brainCircuit',
} as const

// These glyphs are reached only through the role names above.
const ALIAS_ONLY = new Set(['sparkles', 'brushCleaning', 'chartPie', 'copy', 'brainCircuit'])

function buildRegistry(): Readonly<Record<string, IconName>> {
  const registry: Record<string, IconName> = {}
  for (const name of ICON_NAMES) {
    if (!ALIAS_ONLY.has(name)) registry[name] = name
  }
  Object.assign(registry, ALIASES)
  return Object.freeze(registry)
}

/** Icon names by role; every caller picks its icons here. */
export const IconNames: Readonly<Record<string, IconName>> = buildRegistry()
