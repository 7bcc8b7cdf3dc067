import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { markRaw } from 'vue'
import { useSettingsSaver } from '../../src/settings/settings-page'
import { SettingsPersistence } from '../../src/settings/settings-persistence'
import { useDuplicateFilesStore } from '../../src/storage/duplicate-files-store'
import type { DuplicateFileScanResult } from '../../src/storage/records'
import { useAppStore } from '../../src/stores/app'

const found = { scanId: 1, roots: ['/data'], groups: [] } as unknown as DuplicateFileScanResult

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(SettingsPersistence, 'saveSettings').mockResolvedValue()
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('saving the settings', () => {
  it('drops a duplicate result only when the duplicate minimum changes, and never for a refused record', () => {
    const app = useAppStore()
    const duplicates = useDuplicateFilesStore()
    const { save } = useSettingsSaver()
    duplicates.result = markRaw(found)

    save({ ...app.settings, largeFileMinimumBytes: 500 * 1024 * 1024 })
    expect(app.settings.largeFileMinimumBytes).toBe(500 * 1024 * 1024)
    expect(duplicates.result).not.toBeNull()

    save({ ...app.settings, duplicateFileMinimumBytes: 123 })
    expect(app.errorCode).not.toBeNull()
    expect(duplicates.result).not.toBeNull()

    save({ ...app.settings, duplicateFileMinimumBytes: 1_048_576 })
    expect(app.settings.duplicateFileMinimumBytes).toBe(1_048_576)
    expect(duplicates.result).toBeNull()
  })
})
