export type Theme = 'system' | 'light' | 'dark'

const DARK_QUERY = '(prefers-color-scheme: dark)'

let query: MediaQueryList | null = null
let listener: ((event: MediaQueryListEvent) => void) | null = null

export class ThemeService {
  static apply(theme: Theme): void {
    ThemeService.stopSystemListener()
    if (theme !== 'system') {
      ThemeService.write(theme === 'dark' ? 'dark' : 'light')
      return
    }
    if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') {
      ThemeService.write('light')
      return
    }
    query = window.matchMedia(DARK_QUERY)
    ThemeService.applySystemPreference(query.matches)
    listener = (event) => ThemeService.applySystemPreference(event.matches)
    query.addEventListener('change', listener)
  }

  static applySystemPreference(dark: boolean): void {
    ThemeService.write(dark ? 'dark' : 'light')
  }

  static stopSystemListener(): void {
    if (query && listener) query.removeEventListener('change', listener)
    query = null
    listener = null
  }

  private static write(value: 'light' | 'dark'): void {
    if (typeof document !== 'undefined') document.documentElement.setAttribute('data-theme', value)
  }
}
