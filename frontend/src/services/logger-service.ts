import { insideShell, invoke } from './ipc'

export type LogLevel = 'info' | 'warn' | 'error'
export type LogFields = Record<string, unknown>

/** Back-end events that the front end subscribes to, by key. */
export const FrontendEvents = {
  cleanupScanProgress: 'cleanup-scan-progress',
  cleanupExecutionProgress: 'cleanup-execution-progress',
  analysisProgress: 'analysis-progress',
  largeFilesProgress: 'large-files-progress',
  duplicateFilesProgress: 'duplicate-files-progress',
  duplicateFileGroups: 'duplicate-files-groups',
  applicationUninstallProgress: 'application-uninstall-progress',
  applicationUninstallExecutionProgress: 'application-uninstall-execution-progress',
} as const

export const APPLICATION_MENU_OPEN_ABOUT_EVENT = 'application-menu-open-about'

export const LogScopes = {
  applicationShell: 'application-shell',
  appUpdate: 'app-update',
  analysis: 'analysis',
  cleanup: 'cleanup',
  duplicateFiles: 'duplicate-files',
  history: 'history',
  largeFiles: 'large-files',
  macosPermissions: 'macos-permissions',
  settings: 'settings',
  storageScope: 'storage-scope',
} as const

export const LogKeys = {
  operationDeferred: 'operation_deferred',
  operationFailed: 'operation_failed',
  updateCheckStarted: 'update_check_started',
  updateNotAvailable: 'update_not_available',
  updateAvailable: 'update_available',
  updateCheckFailed: 'update_check_failed',
  updateDownloadStarted: 'update_download_started',
  updateDownloadCompleted: 'update_download_completed',
  updateDownloadFailed: 'update_download_failed',
  updateInstallStarted: 'update_install_started',
  updateInstallCompleted: 'update_install_completed',
  updateInstallFailed: 'update_install_failed',
  updateRestartFailed: 'update_restart_failed',
  updateVersionReadFailed: 'update_version_read_failed',
  updateMetadataUnavailable: 'update_metadata_unavailable',
  savedSettingsLoadFailed: 'saved_settings_load_failed',
  savedSettingsInvalid: 'saved_settings_invalid',
  savedSettingsClearFailed: 'saved_settings_clear_failed',
  savedSettingsSaveFailed: 'saved_settings_save_failed',
  historyRefreshFailed: 'history_refresh_failed',
  diskRefreshFailed: 'disk_refresh_failed',
  analysisCacheSyncedAfterDelete: 'cache_synced_after_delete',
  deleteCompletedWithFailures: 'delete_completed_with_failures',
  staleScanResultIgnored: 'stale_scan_result_ignored',
  standardScanFoldersLoadFailed: 'standard_scan_folders_load_failed',
  storageScopePreferencesLoadFailed: 'preferences_load_failed',
  storageScopePreferencesInvalid: 'preferences_invalid',
  storageScopePreferencesSaveFailed: 'preferences_save_failed',
  storageScopePreferencesClearFailed: 'preferences_clear_failed',
  storageScopeValidationFailed: 'folder_validation_failed',
  folderDialogUnavailable: 'folder_dialog_unavailable',
  permissionObservationLoadFailed: 'permission_observation_load_failed',
  permissionObservationInvalid: 'permission_observation_invalid',
  permissionObservationClearFailed: 'permission_observation_clear_failed',
  permissionObservationSaved: 'permission_observation_saved',
  permissionObservationSaveFailed: 'permission_observation_save_failed',
  privacySettingsOpenRequested: 'privacy_settings_open_requested',
} as const

/** The shell's log component command. */
export const NATIVE_LOG_COMMAND = 'plugin:log|log'

function failureKind(value: unknown): string {
  if (value instanceof Error) return value.name
  if (value === null) return 'null'
  return typeof value
}

function write(level: LogLevel, scope: string, key: string, fields?: LogFields): void {
  const text = `[${scope}] ${key}`
  try {
    if (insideShell()) {
      // Not awaited: logging never holds up the caller. Only the text goes to the
      // log file; the fields may carry paths and stay in the console.
      invoke(NATIVE_LOG_COMMAND, { level, message: text }).catch((error: unknown) => {
        console.warn('[frontend-logging] native_log_failed', { level, error: failureKind(error) })
      })
    }
  } catch (error) {
    console.warn('[frontend-logging] native_log_failed', { level, error: failureKind(error) })
  }
  const sink = level === 'error' ? console.error : level === 'warn' ? console.warn : console.info
  if (fields === undefined) sink(text)
  else sink(text, fields)
}

export class FrontendLogger {
  static info(scope: string, key: string, fields?: LogFields): void {
    write('info', scope, key, fields)
  }
  static warn(scope: string, key: string, fields?: LogFields): void {
    write('warn', scope, key, fields)
  }
  static error(scope: string, key: string, fields?: LogFields): void {
    write('error', scope, key, fields)
  }
}
