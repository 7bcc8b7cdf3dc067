import { toast } from 'vue-sonner'
import { translate } from '../i18n'
import { ExternalLinkService } from '../services/shell-services'
import { useAppStore } from '../stores/app'
import { useAppUpdateStore } from './app-update-store'

/** The about dialog's store and what its requests do. */
export function useAboutDialog() {
  const app = useAppStore()
  const update = useAppUpdateStore()

  async function check(): Promise<void> {
    await update.check(app.settings.language, true)
    if (update.status === 'error') {
      toast.error(translate('settings.updateCheckFailedTitle'), {
        id: 'app-update-check-error',
        // The failure's diagnostic stays in the log: it is not written for users.
        description: translate('settings.updateCheckUnknownError'),
      })
    }
  }

  async function openLink(address: string): Promise<void> {
    try {
      await ExternalLinkService.open(address)
    } catch (error) {
      app.reportError(error)
    }
  }

  return {
    update,
    check,
    openLink,
    close: () => update.dismiss(),
    download: () => update.download(),
    install: () => update.installDownloaded(),
    restart: () => update.restartApplication(),
  }
}
