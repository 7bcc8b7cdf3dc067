import { defineStore } from 'pinia'
import { FrontendLogger, LogKeys, LogScopes } from '../services/logger-service'
import { describeError } from '../stores/app-errors'
import { UpdateService, type UpdateInfo } from './update-service'

export type UpdateStatus =
  | 'idle'
  | 'checking'
  | 'upToDate'
  | 'available'
  | 'downloading'
  | 'downloaded'
  | 'installing'
  | 'restartRequired'
  | 'restarting'
  | 'error'
export type UpdateFailureStage = 'download' | 'install' | 'restart'

interface AppUpdateState {
  status: UpdateStatus
  currentVersion: string
  update: UpdateInfo | null
  checkError: string
  dialogOpen: boolean
  updateNoticeUnread: boolean
  downloadedBytes: number
  totalBytes: number | null
  actionError: string
  failureStage: UpdateFailureStage | null
}

const BUSY: readonly UpdateStatus[] = ['checking', 'downloading', 'installing', 'restarting']
const LOCKED: readonly UpdateStatus[] = ['checking', 'installing', 'restarting']
const scope = LogScopes.appUpdate

function diagnostic(error: unknown): string {
  return describeError(error).trim()
}

export const useAppUpdateStore = defineStore('app-update', {
  state: (): AppUpdateState => ({
    status: 'idle',
    currentVersion: '',
    update: null,
    checkError: '',
    dialogOpen: false,
    updateNoticeUnread: false,
    downloadedBytes: 0,
    totalBytes: null,
    actionError: '',
    failureStage: null,
  }),
  getters: {
    busy: (state) => BUSY.includes(state.status),
    locked: (state) => LOCKED.includes(state.status),
  },
  actions: {
    async initialize(): Promise<void> {
      if (this.currentVersion) return
      try {
        this.currentVersion = await UpdateService.currentVersion()
      } catch (error) {
        FrontendLogger.warn(scope, LogKeys.updateVersionReadFailed, { diagnostic: diagnostic(error) })
      }
    },

    async check(language: string, manual: boolean): Promise<void> {
      if (this.status === 'downloaded' || this.status === 'restartRequired') {
        if (manual) this.showAbout()
        return
      }
      if (this.busy) return
      this.status = 'checking'
      this.checkError = ''
      this.actionError = ''
      this.failureStage = null
      FrontendLogger.info(scope, LogKeys.updateCheckStarted, { manual })
      try {
        await this.initialize()
        const found = await UpdateService.check(language)
        if (!found) {
          this.update = null
          this.dialogOpen = manual
          this.updateNoticeUnread = false
          this.status = 'upToDate'
          FrontendLogger.info(scope, LogKeys.updateNotAvailable, { currentVersion: this.currentVersion, manual })
          return
        }
        this.currentVersion = found.currentVersion
        this.update = found
        this.dialogOpen = manual
        this.updateNoticeUnread = !manual
        this.status = 'available'
        FrontendLogger.info(scope, LogKeys.updateAvailable, {
          currentVersion: this.currentVersion,
          releaseVersion: found.version,
          manual,
        })
      } catch (error) {
        const text = diagnostic(error)
        this.status = manual ? 'error' : 'idle'
        this.checkError = manual ? text : ''
        this.dialogOpen = manual
        FrontendLogger.warn(scope, LogKeys.updateCheckFailed, { manual, diagnostic: text })
      }
    },

    async download(): Promise<void> {
      if (!this.update || this.status !== 'available') return
      const releaseVersion = this.update.version
      this.status = 'downloading'
      this.downloadedBytes = 0
      this.totalBytes = null
      this.actionError = ''
      this.failureStage = null
      FrontendLogger.info(scope, LogKeys.updateDownloadStarted, { currentVersion: this.currentVersion, releaseVersion })
      try {
        await UpdateService.download((progress) => {
          this.downloadedBytes = progress.downloadedBytes
          this.totalBytes = progress.totalBytes
        })
        this.status = 'downloaded'
        if (!this.dialogOpen) this.updateNoticeUnread = true
        FrontendLogger.info(scope, LogKeys.updateDownloadCompleted, {
          currentVersion: this.currentVersion,
          releaseVersion,
          downloadedBytes: this.downloadedBytes,
        })
      } catch (error) {
        const text = diagnostic(error)
        this.status = 'available'
        this.actionError = text
        this.failureStage = 'download'
        if (!this.dialogOpen) this.updateNoticeUnread = true
        FrontendLogger.error(scope, LogKeys.updateDownloadFailed, {
          currentVersion: this.currentVersion,
          releaseVersion,
          diagnostic: text,
        })
      }
    },

    async installDownloaded(): Promise<void> {
      if (!this.update || this.status !== 'downloaded') return
      const releaseVersion = this.update.version
      this.status = 'installing'
      this.actionError = ''
      this.failureStage = null
      FrontendLogger.info(scope, LogKeys.updateInstallStarted, { currentVersion: this.currentVersion, releaseVersion })
      try {
        await UpdateService.installDownloaded()
      } catch (error) {
        const text = diagnostic(error)
        this.status = 'downloaded'
        this.actionError = text
        this.failureStage = 'install'
        this.dialogOpen = true
        FrontendLogger.error(scope, LogKeys.updateInstallFailed, {
          currentVersion: this.currentVersion,
          releaseVersion,
          diagnostic: text,
        })
        return
      }
      this.status = 'restartRequired'
      FrontendLogger.info(scope, LogKeys.updateInstallCompleted, {
        currentVersion: this.currentVersion,
        releaseVersion,
      })
      await this.restartApplication()
    },

    async restartApplication(): Promise<void> {
      if (!this.update || this.status !== 'restartRequired') return
      const releaseVersion = this.update.version
      this.status = 'restarting'
      this.actionError = ''
      this.failureStage = null
      try {
        await UpdateService.restartApplication()
      } catch (error) {
        const text = diagnostic(error)
        this.status = 'restartRequired'
        this.actionError = text
        this.failureStage = 'restart'
        this.dialogOpen = true
        FrontendLogger.error(scope, LogKeys.updateRestartFailed, {
          currentVersion: this.currentVersion,
          releaseVersion,
          diagnostic: text,
        })
      }
    },

    dismiss(): void {
      if (LOCKED.includes(this.status)) return
      this.dialogOpen = false
      this.actionError = ''
      this.failureStage = null
    },

    showAbout(): void {
      this.updateNoticeUnread = false
      this.dialogOpen = true
    },
  },
})
