import { KeyValueStore } from '../settings/key-value-store'

export const INSTALLATION_STORE_FILE = 'installation.json'
const IDENTITY_KEY = 'identity'
const INSTALL_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i

export interface InstallationRecord {
  schemaVersion: 1
  installId: string
}

export function isValidIdentity(value: unknown): value is InstallationRecord {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false
  const record = value as Record<string, unknown>
  return record.schemaVersion === 1 && typeof record.installId === 'string' && INSTALL_ID.test(record.installId)
}

type StoreLoader = (path: string) => Promise<KeyValueStore>

export class InstallationIdentity {
  static loader: StoreLoader = (path) => KeyValueStore.load(path, { autoSave: false })

  /** The stored id, or a new one that is saved first. */
  static async getOrCreateInstallId(): Promise<string> {
    const store = await InstallationIdentity.loader(INSTALLATION_STORE_FILE)
    const current = await store.get(IDENTITY_KEY)
    if (isValidIdentity(current)) return current.installId
    const created: InstallationRecord = { schemaVersion: 1, installId: crypto.randomUUID() }
    await store.set(IDENTITY_KEY, created)
    await store.save()
    return created.installId
  }
}
