import { createApp, type Component } from 'vue'
import { createPinia } from 'pinia'
import { i18n } from './i18n'
import { LanguageService } from './services/language-service'
import { ThemeService } from './services/theme-service'
import './styles/global.css'

// The product skin is fixed for the life of the page.
document.documentElement.setAttribute('data-skin', 'quillvane')

async function boot(): Promise<void> {
  const params = new URLSearchParams(location.search)
  const gallery = params.has('gallery')
  // The gallery takes its language and theme from the address so that each
  // combination can be looked at; the application uses the system's until the
  // settings are loaded.
  const theme = gallery ? params.get('theme') : null
  LanguageService.apply((gallery && params.get('lang')) || LanguageService.detectSystemLanguage())
  ThemeService.apply(theme === 'dark' || theme === 'light' ? theme : 'system')

  // The component gallery is a separate chunk, loaded only when asked for.
  const root: Component = gallery
    ? (await import('./gallery/gallery-page.vue')).default
    : (await import('./App.vue')).default

  createApp(root).use(createPinia()).use(i18n).mount('#app')
}

void boot()
