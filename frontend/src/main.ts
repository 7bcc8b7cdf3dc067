import { createApp, type Component } from 'vue'
import { createPinia } from 'pinia'
import { i18n } from './i18n'
import { LanguageService } from './services/language-service'
import { ThemeService } from './services/theme-service'
import './styles/global.css'
import App from './App.vue'
import { useAppStore } from './stores/app'
import { WindowController } from './app/window-controller'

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

  if (gallery) {
    // The component gallery is a separate chunk, loaded only when asked for.
    const root: Component = (await import('./gallery/gallery-page.vue')).default
    createApp(root).use(createPinia()).use(i18n).mount('#app')
    return
  }

  // The saved settings are read and applied before the shell replaces the
  // start-up screen, and the window is shown only once the shell is in place.
  const application = createApp(App).use(createPinia()).use(i18n)
  await useAppStore().loadSettings()
  application.mount('#app')
  await WindowController.showAfterMount()
}

void boot()
