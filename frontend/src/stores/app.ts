import { defineStore } from 'pinia'
import { DEFAULT_PAGE, type PageId } from '../app/navigation'
import { AppSettingsModel, type AppSettings } from '../settings/app-settings'
import { SettingsPersistence } from '../settings/settings-persistence'
import { ByteSizeService } from '../services/byte-size-service'
import { DiskService } from '../services/shell-services'
import { FrontendLogger, LogKeys, LogScopes } from '../services/logger-service'
import { LanguageService } from '../services/language-service'
import { ThemeService } from '../services/theme-service'
import type { DiskInfo } from '../types/ipc'
import {
  CommandErrorCode,
  commandErrorReason,
  describeError,
  parseCommandError,
  type CommandErrorReason,
} from './app-errors'

interface AppState {
  currentPage: PageId
  disk: DiskInfo | null
  disks: DiskInfo[]
  settings: AppSettings
  errorCode: CommandErrorCode | null
  errorReason: CommandErrorReason | null
}

function applySettings(settings: AppSettings): void {
  LanguageService.apply(settings.language)
  ThemeService.apply(settings.theme)
}

export const useAppStore = defineStore('app', {
  state: (): AppState => ({
    currentPage: DEFAULT_PAGE,
    disk: null,
    disks: [],
    settings: AppSettingsModel.defaults(LanguageService.detectSystemLanguage(), 1024),
    errorCode: null,
    errorReason: null,
  }),
  actions: {
    async initialize(): Promise<void> {
      try {
        const [disk, disks] = await Promise.all([DiskService.getSystemDisk(), DiskService.listDisks()])
        this.disk = disk
        this.disks = disks
      } catch (error) {
        this.reportError(error)
      }
    },

    navigate(page: PageId): void {
      this.currentPage = page
      this.clearError()
    },

    reportOperationBusy(): void {
      this.errorCode = CommandErrorCode.operationBusy
      this.errorReason = null
      FrontendLogger.info(LogScopes.applicationShell, LogKeys.operationDeferred, {
        code: CommandErrorCode.operationBusy,
      })
    },

    updateSystemDisk(disk: DiskInfo): void {
      this.disk = disk
      const index = this.disks.findIndex((entry) => entry.mountPoint === disk.mountPoint)
      if (index >= 0) this.disks.splice(index, 1, disk)
    },

    reportError(value: unknown): void {
      const record = parseCommandError(value)
      if (record?.code === CommandErrorCode.operationBusy) {
        this.reportOperationBusy()
        return
      }
      const code = record ? record.code : CommandErrorCode.operationFailed
      this.errorCode = code
      this.errorReason = commandErrorReason(record)
      FrontendLogger.error(LogScopes.applicationShell, LogKeys.operationFailed, {
        code,
        diagnostic: describeError(value),
      })
    },

    /** Validates, keeps, applies and queues the record; throws only for a record that fails validation. */
    saveSettings(record: unknown): void {
      const settings = AppSettingsModel.parse(record, ByteSizeService.currentUnitBase())
      this.settings = settings
      SettingsPersistence.saveSettings({ ...settings }).catch((error: unknown) => {
        FrontendLogger.warn(LogScopes.settings, LogKeys.savedSettingsSaveFailed, { error: describeError(error) })
        this.reportError(error)
      })
      applySettings(settings)
    },

    async loadSettings(): Promise<void> {
      const base = ByteSizeService.currentUnitBase()
      const defaults = AppSettingsModel.defaults(LanguageService.detectSystemLanguage(), base)
      let stored: unknown
      try {
        stored = await SettingsPersistence.loadSettings()
      } catch (error) {
        FrontendLogger.warn(LogScopes.settings, LogKeys.savedSettingsLoadFailed, { error: describeError(error) })
        this.settings = defaults
        applySettings(defaults)
        return
      }
      let settings = defaults
      if (stored !== null && stored !== undefined) {
        try {
          settings = AppSettingsModel.parse(stored, base)
        } catch (error) {
          FrontendLogger.warn(LogScopes.settings, LogKeys.savedSettingsInvalid, { error: describeError(error) })
          try {
            await SettingsPersistence.clearSettings()
          } catch (clearError) {
            FrontendLogger.warn(LogScopes.settings, LogKeys.savedSettingsClearFailed, {
              error: describeError(clearError),
            })
          }
        }
      }
      this.settings = settings
      applySettings(settings)
    },

    clearError(): void {
      this.errorCode = null
      this.errorReason = null
    },
  },
})
