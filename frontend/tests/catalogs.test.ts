import { describe, expect, it } from 'vitest'
import { catalogKeys, catalogs, LOCALES, type MessageTree } from '../src/i18n'

const english = catalogs['en-US']

function messageAt(tree: MessageTree, key: string): string {
  // Rule ids contain dots: resolve them as one key under cleanupRules.entries.
  const prefix = 'cleanupRules.entries.'
  if (key.startsWith(prefix)) {
    const rest = key.slice(prefix.length)
    const dot = rest.lastIndexOf('.')
    const entries = (tree.cleanupRules as MessageTree).entries as MessageTree
    return (entries[rest.slice(0, dot)] as MessageTree)[rest.slice(dot + 1)] as string
  }
  let node: string | MessageTree = tree
  for (const part of key.split('.')) node = (node as MessageTree)[part]
  return node as string
}

const slots = (text: string) => [...new Set(text.match(/\{[A-Za-z]+\}/g) ?? [])].sort()
const cases = (text: string) => text.split(/\s*\|\s*/).length

const NAMESPACE_SIZES: Record<string, number> = {
  navigation: 7,
  common: 17,
  errors: 7,
  errorTitles: 7,
  errorReasons: 8,
  folderPicker: 6,
  scanScope: 8,
  overview: 2,
  fileCategories: 7,
  settings: 60,
  updates: 26,
  loading: 51,
  cleanup: 68,
  cleanupRules: 597,
  applicationLeftovers: 21,
  applicationUninstall: 129,
  history: 56,
  analysis: 27,
  largeFiles: 29,
  duplicateFiles: 35,
}

// Texts that are the same in every language: names written in their own script,
// the product's marks and pure figures.
const SAME_EVERYWHERE = new Set([
  'settings.languageNames.zhCN',
  'settings.languageNames.zhTW',
  'settings.languageNames.jaJP',
  'settings.languageNames.enUS',
  'settings.repositoryAction',
  'loading.ruleProgressValue',
  'applicationUninstall.executionProgressValue',
])

describe('message catalogs', () => {
  const englishKeys = catalogKeys(english)

  it('English has the namespaces and key counts the front end is built on', () => {
    const sizes: Record<string, number> = {}
    for (const key of englishKeys) {
      const namespace = key.split('.')[0]
      sizes[namespace] = (sizes[namespace] ?? 0) + 1
    }
    expect(sizes).toEqual(NAMESPACE_SIZES)
    expect(englishKeys).toHaveLength(1168)
    expect(englishKeys.filter((key) => cases(messageAt(english, key)) > 1)).toHaveLength(28)
  })

  it.each(LOCALES.filter((code) => code !== 'en-US'))(
    '%s has exactly the English keys, each with the same slots',
    (code) => {
      const catalog = catalogs[code]
      expect(catalogKeys(catalog).sort()).toEqual([...englishKeys].sort())
      const mismatched = englishKeys.filter(
        (key) => slots(messageAt(catalog, key)).join() !== slots(messageAt(english, key)).join(),
      )
      expect(mismatched).toEqual([])
    },
  )

  it('case counts follow each language: one in zh-CN, one in zh-TW but the component count, as in English in ja-JP', () => {
    for (const key of englishKeys) {
      const englishCases = cases(messageAt(english, key))
      expect(cases(messageAt(catalogs['zh-CN'], key)), `zh-CN ${key}`).toBe(1)
      const tw = key === 'cleanup.applicationComponentCount' ? 3 : 1
      expect(cases(messageAt(catalogs['zh-TW'], key)), `zh-TW ${key}`).toBe(tw)
      expect(cases(messageAt(catalogs['ja-JP'], key)), `ja-JP ${key}`).toBe(englishCases)
    }
  })

  it.each(['zh-CN', 'zh-TW', 'ja-JP'] as const)('%s leaves no English text behind', (code) => {
    const catalog = catalogs[code]
    const untranslated = englishKeys.filter((key) => {
      if (SAME_EVERYWHERE.has(key)) return false
      const text = messageAt(catalog, key).replace(/\{[A-Za-z]+\}/g, '')
      return !/[\u3040-\u30ff\u3400-\u9fff]/.test(text)
    })
    expect(untranslated).toEqual([])
  })

  it('fixed texts are the same in all four catalogs', () => {
    for (const code of LOCALES) {
      const catalog = catalogs[code]
      for (const key of SAME_EVERYWHERE) expect(messageAt(catalog, key)).toBe(messageAt(english, key))
      for (const key of englishKeys) {
        const text = messageAt(catalog, key)
        if (/quill ?vane/i.test(text)) expect(text, `${code} ${key}`).toMatch(/QuillVane/)
      }
    }
  })

  it('no message uses syntax beyond named slots and cases', () => {
    for (const code of LOCALES) {
      for (const key of englishKeys) {
        const text = messageAt(catalogs[code], key)
        const literal = text.replace(/\{[A-Za-z]+\}/g, '').replace(/\s*\|\s*/g, '')
        expect(literal, `${code} ${key}`).not.toMatch(/[{}@|]/)
      }
    }
  })
})
