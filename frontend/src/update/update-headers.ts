import { FrontendLogger, LogKeys, LogScopes } from '../services/logger-service'
import { PlatformService } from '../services/byte-size-service'
import { describeError } from '../stores/app-errors'
import { InstallationIdentity } from './installation-identity'

export type UpdateHeaderMap = Record<string, string>

function metadataUnavailable(source: string, error: unknown): void {
  FrontendLogger.warn(LogScopes.appUpdate, LogKeys.updateMetadataUnavailable, {
    source,
    diagnostic: describeError(error),
  })
}

export class UpdateHeaders {
  static timeZone: () => string = () => Intl.DateTimeFormat().resolvedOptions().timeZone ?? ''
  static osVersion: () => string = () => PlatformService.osVersion()

  static async createHeaders(language: string): Promise<UpdateHeaderMap> {
    const headers: UpdateHeaderMap = { 'Accept-Language': language, 'x-quillvane-locale': language }
    let installId: string
    try {
      installId = await InstallationIdentity.getOrCreateInstallId()
    } catch (error) {
      metadataUnavailable('installation_identity', error)
      return headers
    }
    headers['x-quillvane-install-id'] = installId
    try {
      const version = UpdateHeaders.osVersion().trim()
      if (version) headers['x-quillvane-os-version'] = version
    } catch (error) {
      metadataUnavailable('os_version', error)
    }
    try {
      const zone = (UpdateHeaders.timeZone() ?? '').trim()
      if (zone) headers['x-quillvane-timezone'] = zone
    } catch (error) {
      metadataUnavailable('timezone', error)
    }
    return headers
  }

  static asPairs(headers: UpdateHeaderMap): [string, string][] {
    return Object.entries(headers)
  }
}
