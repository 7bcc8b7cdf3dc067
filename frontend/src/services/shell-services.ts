import { invoke, listen, type Unlisten } from './ipc'
import { APPLICATION_MENU_OPEN_ABOUT_EVENT } from './logger-service'
import type { DiskInfo } from '../types/ipc'

// Stateless services: one operation per command, the call's promise returned
// unchanged. Stores catch and log.

export class DiskService {
  static getSystemDisk(): Promise<DiskInfo> {
    return invoke<DiskInfo>('get_system_disk', {})
  }
  static listDisks(): Promise<DiskInfo[]> {
    return invoke<DiskInfo[]>('list_disks', {})
  }
}

export class FileActionService {
  static openAnalysisEntry(scanId: number, selectedPath: string): Promise<null> {
    return invoke<null>('open_analysis_entry', { scanId, selectedPath })
  }
  static openLargeFileEntry(scanId: number, selectedPath: string): Promise<null> {
    return invoke<null>('open_large_file_entry', { scanId, selectedPath })
  }
  static openDuplicateFileEntry(scanId: number, selectedPath: string): Promise<null> {
    return invoke<null>('open_duplicate_file_entry', { scanId, selectedPath })
  }
  static reveal(path: string): Promise<null> {
    return invoke<null>('reveal_in_file_manager', { path })
  }
  static openApplicationLogs(): Promise<null> {
    return invoke<null>('open_application_log_directory', {})
  }
}

export const UNSUPPORTED_LINK_MESSAGE = 'The external link uses an unsupported or invalid URL.'

/** The normalised address when it is an absolute http, https or mailto address; else null. */
export function safeExternalUrl(address: string): string | null {
  const trimmed = typeof address === 'string' ? address.trim() : ''
  if (!trimmed) return null
  let parsed: URL
  try {
    parsed = new URL(trimmed)
  } catch {
    return null
  }
  const scheme = parsed.protocol.toLowerCase()
  if (scheme !== 'http:' && scheme !== 'https:' && scheme !== 'mailto:') return null
  return parsed.href
}

export class ExternalLinkService {
  static async open(address: string): Promise<void> {
    const url = safeExternalUrl(address)
    if (url === null) throw new Error(UNSUPPORTED_LINK_MESSAGE)
    await invoke('plugin:opener|open_url', { url })
  }
}

export class AboutMenuEvents {
  static onOpenAbout(handler: () => void): Promise<Unlisten> {
    return listen(APPLICATION_MENU_OPEN_ABOUT_EVENT, () => handler())
  }
}
