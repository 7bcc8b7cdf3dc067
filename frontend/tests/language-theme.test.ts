import { afterEach, describe, expect, it, vi } from 'vitest'
import { LanguageService } from '../src/services/language-service'
import { ThemeService } from '../src/services/theme-service'
import { currentLocale, setLocale } from '../src/i18n'

afterEach(() => {
  setLocale('en-US')
  ThemeService.stopSystemListener()
})

describe('language service', () => {
  it.each([
    [['fr-FR', 'ja'], 'ja-JP'],
    [['fr-FR', 'de'], 'en-US'],
    [['zh-Hant-TW'], 'zh-TW'],
    [['zh-HK'], 'zh-TW'],
    [['  ZH-MO '], 'zh-TW'],
    [['zh-Hans-CN'], 'zh-CN'],
    [['zh-SG'], 'zh-CN'],
    [['zh'], 'zh-CN'],
    [['zh-XY'], 'zh-CN'],
    [['en-GB'], 'en-US'],
    [['zh_TW', 'ja-JP'], 'ja-JP'],
    [['jav'], 'en-US'],
    [[], 'en-US'],
  ])('%j resolves to %s', (tags, id) => {
    expect(LanguageService.resolveSupportedLanguage(tags)).toBe(id)
  })

  it('detects from the navigator, falling back to its single language', () => {
    const languages = vi.spyOn(navigator, 'languages', 'get')
    const language = vi.spyOn(navigator, 'language', 'get')
    languages.mockReturnValue([])
    language.mockReturnValue('ja-JP')
    expect(LanguageService.detectSystemLanguage()).toBe('ja-JP')
    languages.mockReturnValue(['fr-FR', 'zh-HK'])
    expect(LanguageService.detectSystemLanguage()).toBe('zh-TW')
    vi.restoreAllMocks()
  })

  it('applies only the four languages and marks the document', () => {
    LanguageService.apply('ja-JP')
    expect(currentLocale()).toBe('ja-JP')
    expect(document.documentElement.lang).toBe('ja-JP')
    LanguageService.apply('fr-FR')
    expect(currentLocale()).toBe('en-US')
    expect(document.documentElement.lang).toBe('en-US')
  })
})

// A colour-scheme preference that the test can flip, standing in for the system setting.
function installSystemScheme(dark: boolean) {
  const listeners = new Set<(event: { matches: boolean }) => void>()
  const query = {
    matches: dark,
    addEventListener: (_: string, listener: (event: { matches: boolean }) => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: (event: { matches: boolean }) => void) => listeners.delete(listener),
  }
  window.matchMedia = (() => query) as unknown as typeof window.matchMedia
  return {
    listeners,
    set(value: boolean) {
      query.matches = value
      for (const listener of [...listeners]) listener({ matches: value })
    },
  }
}

describe('theme service', () => {
  const theme = () => document.documentElement.getAttribute('data-theme')

  it('follows the system only while the theme is "system", with one listener', () => {
    const system = installSystemScheme(true)
    ThemeService.apply('system')
    expect(theme()).toBe('dark')
    system.set(false)
    expect(theme()).toBe('light')
    ThemeService.apply('system')
    expect(system.listeners.size).toBe(1)
    ThemeService.apply('light')
    expect(system.listeners.size).toBe(0)
    system.set(true)
    expect(theme()).toBe('light')
    ThemeService.apply('dark')
    expect(theme()).toBe('dark')
  })
})
