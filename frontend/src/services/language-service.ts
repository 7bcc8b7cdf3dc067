import { FALLBACK_LOCALE, isSupportedLocale, setLocale, type LocaleCode } from '../i18n'

export interface LanguageOption {
  id: LocaleCode
  labelKey: string
  browserLanguagePrefixes: readonly string[]
  websitePath: string
}

// Order matters: matching walks it top to bottom, so the Traditional Chinese
// tags are caught before the bare "zh" prefix claims them.
export const LANGUAGE_OPTIONS: readonly LanguageOption[] = [
  {
    id: 'zh-TW',
    labelKey: 'settings.languageNames.zhTW',
    browserLanguagePrefixes: ['zh-tw', 'zh-hk', 'zh-mo', 'zh-hant'],
    websitePath: '/tw',
  },
  {
    id: 'zh-CN',
    labelKey: 'settings.languageNames.zhCN',
    browserLanguagePrefixes: ['zh-cn', 'zh-sg', 'zh-hans', 'zh'],
    websitePath: '/zh',
  },
  { id: 'ja-JP', labelKey: 'settings.languageNames.jaJP', browserLanguagePrefixes: ['ja'], websitePath: '/ja' },
  { id: 'en-US', labelKey: 'settings.languageNames.enUS', browserLanguagePrefixes: ['en'], websitePath: '' },
]

export class LanguageService {
  static detectSystemLanguage(): LocaleCode {
    if (typeof navigator === 'undefined') return FALLBACK_LOCALE
    const preferred = navigator.languages
    const tags = preferred && preferred.length > 0 ? [...preferred] : [navigator.language]
    return LanguageService.resolveSupportedLanguage(tags)
  }

  static resolveSupportedLanguage(tags: readonly unknown[]): LocaleCode {
    for (const raw of tags) {
      if (typeof raw !== 'string') continue
      const tag = raw.trim().toLowerCase()
      for (const option of LANGUAGE_OPTIONS) {
        if (option.browserLanguagePrefixes.some((p) => tag === p || tag.startsWith(`${p}-`))) return option.id
      }
    }
    return FALLBACK_LOCALE
  }

  static apply(language: unknown): LocaleCode {
    const code = isSupportedLocale(language) ? language : FALLBACK_LOCALE
    setLocale(code)
    if (typeof document !== 'undefined') document.documentElement.lang = code
    return code
  }
}
