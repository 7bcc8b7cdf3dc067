import { createI18n } from 'vue-i18n'
import enUS from './locales/en-US'
import zhCN from './locales/zh-CN'
import zhTW from './locales/zh-TW'
import jaJP from './locales/ja-JP'

export const LOCALES = ['en-US', 'zh-CN', 'zh-TW', 'ja-JP'] as const
export type LocaleCode = (typeof LOCALES)[number]
export const FALLBACK_LOCALE: LocaleCode = 'en-US'

/** Locale constants as the settings record and code name them. */
export const LocaleConstants: Record<'enUS' | 'zhCN' | 'zhTW' | 'jaJP', LocaleCode> = {
  enUS: 'en-US',
  zhCN: 'zh-CN',
  zhTW: 'zh-TW',
  jaJP: 'ja-JP',
}

export type MessageTree = { [key: string]: string | MessageTree }
export type NamedValues = Record<string, unknown>

export const catalogs: Record<LocaleCode, MessageTree> = {
  'en-US': enUS,
  'zh-CN': zhCN,
  'zh-TW': zhTW,
  'ja-JP': jaJP,
}

/**
 * One case rule for every locale: with two cases, "one" for exactly 1 and
 * "other" otherwise; with three, "zero", "one", "other" for 0, 1, 2 and more.
 * The choice is -1 when no number is available, which reads as 1.
 */
export function chooseCase(choice: number, cases: number): number {
  const n = Math.abs(choice)
  if (cases === 2) return n === 1 ? 0 : 1
  if (cases >= 3) return n === 0 ? 0 : n === 1 ? 1 : 2
  return 0
}

const pluralRules = Object.fromEntries(LOCALES.map((code) => [code, chooseCase]))

export const i18n = createI18n({
  legacy: false,
  globalInjection: false,
  locale: FALLBACK_LOCALE,
  fallbackLocale: FALLBACK_LOCALE,
  messages: catalogs,
  pluralRules,
  missingWarn: false,
  fallbackWarn: false,
  warnHtmlMessage: false,
  escapeParameter: false,
})

export function isSupportedLocale(value: unknown): value is LocaleCode {
  return typeof value === 'string' && (LOCALES as readonly string[]).includes(value)
}

export function currentLocale(): LocaleCode {
  return i18n.global.locale.value as LocaleCode
}

/** Sets the active locale; only the language service calls this. */
export function setLocale(code: LocaleCode): void {
  i18n.global.locale.value = code
}

/**
 * Translates a key. `plural` chooses the case; without it a numeric `count`,
 * then a numeric `n`, chooses. Values are inserted as they are.
 */
export function translate(key: string, named: NamedValues = {}, plural?: number): string {
  if (typeof plural === 'number') {
    // The plural number wins over numeric count or n. Turning those into their
    // digit text keeps what they render and takes them out of the choice.
    let values = named
    for (const slot of ['count', 'n'] as const) {
      if (typeof values[slot] === 'number') values = { ...values, [slot]: String(values[slot]) }
    }
    return i18n.global.t(key, values, { plural })
  }
  return i18n.global.t(key, named)
}

/** Whether the active locale's own catalog has a message at the key (no fallback). */
export function hasMessage(key: string): boolean {
  return typeof lookupPath(catalogs[currentLocale()], key.split('.')) === 'string'
}

function lookupPath(tree: MessageTree | undefined, parts: readonly string[]): string | MessageTree | undefined {
  let node: string | MessageTree | undefined = tree
  for (const part of parts) {
    if (node === undefined || typeof node === 'string') return undefined
    node = node[part]
  }
  return node
}

/** The subtree or message at a key, from the active locale, else English, else an empty tree. */
export function rawLookup(key: string): string | MessageTree {
  const parts = key.split('.')
  return lookupPath(catalogs[currentLocale()], parts) ?? lookupPath(catalogs[FALLBACK_LOCALE], parts) ?? {}
}

/** Renders a message source without values: its "one" case, slots left empty. */
export function renderWithoutValues(source: string): string {
  const cases = source.split(/\s*\|\s*/)
  const chosen = cases[chooseCase(-1, cases.length)] ?? ''
  return chosen.replace(/\{[^{}]*\}/g, '')
}

const RULE_ENTRY_PREFIX = 'cleanupRules.entries.'
const RULE_FIELDS = new Set(['name', 'description', 'impact'])

/** Text for a key, or null: the lookup handed to the presenter that names rules and records. */
export function optionalLookup(key: string, named?: NamedValues): string | null {
  if (key.startsWith(RULE_ENTRY_PREFIX)) {
    const lastDot = key.lastIndexOf('.')
    const field = key.slice(lastDot + 1)
    const ruleId = key.slice(RULE_ENTRY_PREFIX.length, lastDot)
    if (lastDot > RULE_ENTRY_PREFIX.length && RULE_FIELDS.has(field)) {
      const entries = rawLookup('cleanupRules.entries')
      const entry = typeof entries === 'string' ? undefined : entries[ruleId]
      const message = entry && typeof entry !== 'string' ? entry[field] : undefined
      return typeof message === 'string' ? renderWithoutValues(message) : null
    }
  }
  if (!hasMessage(key)) return null
  return translate(key, named ?? {})
}

/** All leaf keys of a catalog, with rule ids kept whole under cleanupRules.entries. */
export function catalogKeys(tree: MessageTree, prefix = ''): string[] {
  const keys: string[] = []
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name
    if (typeof value === 'string') keys.push(key)
    else keys.push(...catalogKeys(value, key))
  }
  return keys
}
