import { invoke, listen } from '../services/ipc'
import { UpdateHeaders, type UpdateHeaderMap } from './update-headers'

export const UPDATE_CHECK_TIMEOUT_MS = 15_000
export const UPDATE_DOWNLOAD_TIMEOUT_MS = 300_000
export const NO_CHECKED_UPDATE = 'No checked update is available for download.'
export const NO_DOWNLOADED_UPDATE = 'No downloaded update is available for installation.'

export interface UpdateInfo {
  currentVersion: string
  version: string
  date: string | null
  notes: string
}

export interface UpdateDownloadProgress {
  downloadedBytes: number
  totalBytes: number | null
  finished: boolean
}

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown }

export interface UpdateHandle {
  rid: number
  currentVersion: string
  version: string
  date: string | null
  body: string | null
}

/** The shell's updater, process and application-information components. */
export interface UpdaterComponent {
  check(headers: [string, string][], timeoutMs: number): Promise<UpdateHandle | null>
  download(
    rid: number,
    headers: [string, string][],
    timeoutMs: number,
    onEvent: (event: DownloadEvent) => void,
  ): Promise<number>
  install(rid: number, bytesRid: number): Promise<void>
  release(rid: number): Promise<void>
  restart(): Promise<void>
  version(): Promise<string>
}

let channelSequence = 0

export const shellUpdater: UpdaterComponent = {
  check: (headers, timeout) => invoke<UpdateHandle | null>('plugin:updater|check', { headers, timeout }),
  async download(rid, headers, timeout, onEvent) {
    channelSequence += 1
    const channel = `updater-download-${rid}-${channelSequence}`
    const release = await listen<DownloadEvent>(channel, onEvent)
    try {
      return await invoke<number>('plugin:updater|download', { rid, headers, timeout, channel })
    } finally {
      release()
    }
  },
  install: async (rid, bytesRid) => {
    await invoke('plugin:updater|install', { rid, bytesRid })
  },
  release: async (rid) => {
    await invoke('plugin:resources|close', { rid })
  },
  restart: async () => {
    await invoke('plugin:process|restart', {})
  },
  version: () => invoke<string>('plugin:app|version', {}),
}

interface Pending {
  handle: UpdateHandle
  headers: UpdateHeaderMap
  bytesRid: number | null
}

export class UpdateServiceImpl {
  private pending: Pending | null = null
  private inFlight: Promise<UpdateInfo | null> | null = null

  constructor(private readonly updater: UpdaterComponent = shellUpdater) {}

  currentVersion(): Promise<string> {
    return this.updater.version()
  }

  /** One check at a time: a caller during a check shares its answer. */
  check(language: string): Promise<UpdateInfo | null> {
    if (this.inFlight) return this.inFlight
    const run = this.runCheck(language)
    this.inFlight = run
    const forget = () => {
      if (this.inFlight === run) this.inFlight = null
    }
    run.then(forget, forget)
    return run
  }

  private async runCheck(language: string): Promise<UpdateInfo | null> {
    await this.dispose()
    const headers = await UpdateHeaders.createHeaders(language)
    const handle = await this.updater.check(UpdateHeaders.asPairs(headers), UPDATE_CHECK_TIMEOUT_MS)
    if (!handle) return null
    this.pending = { handle, headers, bytesRid: null }
    return {
      currentVersion: handle.currentVersion,
      version: handle.version,
      date: handle.date ?? null,
      notes: typeof handle.body === 'string' ? handle.body.trim() : '',
    }
  }

  async download(observer: (progress: UpdateDownloadProgress) => void): Promise<void> {
    const pending = this.pending
    if (!pending) throw new Error(NO_CHECKED_UPDATE)
    if (pending.bytesRid !== null) return
    let downloaded = 0
    let total: number | null = null
    const bytesRid = await this.updater.download(
      pending.handle.rid,
      UpdateHeaders.asPairs(pending.headers),
      UPDATE_DOWNLOAD_TIMEOUT_MS,
      (event) => {
        if (event.event === 'Started') {
          const length = event.data?.contentLength
          total = typeof length === 'number' ? length : null
        } else if (event.event === 'Progress') {
          downloaded += event.data.chunkLength
        }
        observer({ downloadedBytes: downloaded, totalBytes: total, finished: event.event === 'Finished' })
      },
    )
    if (this.pending === pending) pending.bytesRid = bytesRid
  }

  async installDownloaded(): Promise<void> {
    const pending = this.pending
    if (!pending || pending.bytesRid === null) throw new Error(NO_DOWNLOADED_UPDATE)
    await this.updater.install(pending.handle.rid, pending.bytesRid)
    if (this.pending === pending) this.pending = null
  }

  restartApplication(): Promise<void> {
    return this.updater.restart()
  }

  async dispose(): Promise<void> {
    const pending = this.pending
    this.pending = null
    if (!pending) return
    if (pending.bytesRid !== null) await this.updater.release(pending.bytesRid).catch(() => undefined)
    await this.updater.release(pending.handle.rid).catch(() => undefined)
  }
}

export let UpdateService = new UpdateServiceImpl()

/** Replaces the process-wide service (tests drive the store through a stand-in updater). */
export function useUpdater(updater: UpdaterComponent): UpdateServiceImpl {
  UpdateService = new UpdateServiceImpl(updater)
  return UpdateService
}
