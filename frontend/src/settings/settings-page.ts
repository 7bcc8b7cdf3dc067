import { useDuplicateFilesStore } from '../storage/duplicate-files-store'
import { useAppStore } from '../stores/app'
import type { AppSettings } from './app-settings'

/** Saving the settings record, from the settings page or a page's own setting. */
export function useSettingsSaver() {
  const app = useAppStore()
  const duplicates = useDuplicateFilesStore()

  function save(record: AppSettings): void {
    const duplicateMinimumChanged = record.duplicateFileMinimumBytes !== app.settings.duplicateFileMinimumBytes
    try {
      app.saveSettings(record)
    } catch (error) {
      app.reportError(error)
      return
    }
    // A duplicate result found under another minimum no longer answers the setting.
    if (duplicateMinimumChanged) duplicates.clearResult()
  }

  return { save }
}

/** The settings page's record and what saving it does. */
export function useSettingsPage() {
  const app = useAppStore()
  const { save } = useSettingsSaver()
  return { app, save, reportError: (error: unknown) => app.reportError(error) }
}
