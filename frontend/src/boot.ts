import { createApp, type Component } from 'vue'
import { createPinia } from 'pinia'
import { i18n } from './i18n'
import { LanguageService } from './services/language-service'
import { ThemeService } from './services/theme-service'
import App from './App.vue'
import { useAppStore } from './stores/app'
import { WindowController } from './app/window-controller'

/**
 * The start-up sequence of the page. The drag handler goes in first, so the
 * start-up screen's drag marker moves the window while the settings load; the
 * language and theme come from the saved settings only (the start-up screen
 * follows the system's colour scheme by itself), then the shell replaces the
 * start-up screen and the window is shown.
 */
export async function boot(search: string = location.search): Promise<void> {
  const params = new URLSearchParams(search)
  if (params.has('gallery')) {
    // The gallery takes its language and theme from the address so that each
    // combination can be looked at; it is a separate chunk, loaded only when asked for.
    const theme = params.get('theme')
    LanguageService.apply(params.get('lang') || LanguageService.detectSystemLanguage())
    ThemeService.apply(theme === 'dark' || theme === 'light' ? theme : 'system')
    const root: Component = (await import('./gallery/gallery-page.vue')).default
    createApp(root).use(createPinia()).use(i18n).mount('#app')
    return
  }

  WindowController.installDragRegions()
  const application = createApp(App).use(createPinia()).use(i18n)
  await useAppStore().loadSettings()
  application.mount('#app')
  await WindowController.showAfterMount()
}
