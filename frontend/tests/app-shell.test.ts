import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { bannerKeys, commandErrorReason, describeError, parseCommandError } from '../src/stores/app-errors'
import { LOCALES, setLocale, translate } from '../src/i18n'
import { useAppStore } from '../src/stores/app'
import { AppSettingsModel, INVALID_DOCUMENT, INVALID_VALUE } from '../src/settings/app-settings'
import {
  SettingsPersistence,
  SettingsPersistenceService,
  parseStorageScopePreferences,
} from '../src/settings/settings-persistence'
import { UpdateProgress } from '../src/update/app-update-progress'
import { MemoryStore, asStore } from './support/memory-store'

describe('command errors', () => {
  it.each([
    [{ code: 'operationBusy', details: { operation: 'analyze_path' }, retryable: true }, true],
    [{ code: 'permissionDenied', details: { operation: 'x', reason: 'accessDeniedOrBusy' }, retryable: false }, true],
    [{ code: 'operationFailed', details: { operation: 'x', count: 2 }, retryable: false }, false],
    [{ code: 'somethingElse', details: {}, retryable: false }, false],
    [{ code: 'operationFailed', details: {}, retryable: 'no' }, false],
    [{ code: 'operationFailed', details: null, retryable: false }, false],
    [null, false],
    ['operationFailed', false],
  ])('recognises %j: %s', (value, recognised) => {
    expect(parseCommandError(value) !== null).toBe(recognised)
  })

  it('keeps only recognised reasons and describes every failure kind', () => {
    expect(
      commandErrorReason(
        parseCommandError({ code: 'operationFailed', details: { reason: 'itemChanged' }, retryable: false }),
      ),
    ).toBe('itemChanged')
    expect(
      commandErrorReason(
        parseCommandError({ code: 'operationFailed', details: { reason: 'other' }, retryable: false }),
      ),
    ).toBeNull()
    expect(describeError({ code: 'operationBusy', details: { operation: 'a' }, retryable: true })).toBe(
      '{"code":"operationBusy","details":{"operation":"a"},"retryable":true}',
    )
    expect(describeError(new Error('boom'))).toBe('boom')
    expect(describeError('Command not allowed')).toBe('Command not allowed')
    expect(describeError(42)).toBe('42')
  })

  it('says in every language that a protected item is protected, not that it may work another time', () => {
    const record = parseCommandError({
      code: 'permissionDenied',
      details: { operation: 'delete_analysis_entry_permanently', reason: 'protectedItem' },
      retryable: false,
    })
    const keys = bannerKeys(record!.code, commandErrorReason(record))
    expect(keys).toEqual({ title: 'errorReasons.protectedItem.title', message: 'errorReasons.protectedItem.message' })
    setLocale('en-US')
    expect(translate(keys.title)).toBe('Item is protected')
    for (const locale of LOCALES) {
      setLocale(locale)
      expect(translate(keys.message!)).not.toBe(keys.message)
      expect(translate(keys.message!)).not.toBe(translate('errors.permissionDenied'))
    }
    setLocale('en-US')
  })
})

describe('store app', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('shows the busy banner for a back-end refusal and logs it as deferred, not failed', () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const app = useAppStore()
    app.reportError({ code: 'operationBusy', details: { operation: 'analyze_path' }, retryable: true })
    expect([app.errorCode, app.errorReason]).toEqual(['operationBusy', null])
    expect(info).toHaveBeenCalledWith('[application-shell] operation_deferred', { code: 'operationBusy' })
    expect(error).not.toHaveBeenCalled()

    app.reportError({
      code: 'permissionDenied',
      details: { operation: 'd', reason: 'accessDeniedOrBusy' },
      retryable: false,
    })
    expect([app.errorCode, app.errorReason]).toEqual(['permissionDenied', 'accessDeniedOrBusy'])
    app.reportError({ code: 'permissionDenied', details: { count: 1 }, retryable: false })
    expect([app.errorCode, app.errorReason]).toEqual(['operationFailed', null])
    expect(error).toHaveBeenLastCalledWith('[application-shell] operation_failed', {
      code: 'operationFailed',
      diagnostic: '{"code":"permissionDenied","details":{"count":1},"retryable":false}',
    })
    app.navigate('settings')
    expect([app.currentPage, app.errorCode]).toEqual(['settings', null])
    info.mockRestore()
    error.mockRestore()
  })

  it('replaces a known disk only and refuses an invalid settings record', () => {
    const app = useAppStore()
    const disk = (mountPoint: string, usedBytes: number) => ({
      name: mountPoint,
      mountPoint,
      totalBytes: 10,
      availableBytes: 10 - usedBytes,
      usedBytes,
    })
    app.disks = [disk('/', 1), disk('/data', 2)]
    app.updateSystemDisk(disk('/other', 5))
    expect(app.disk?.mountPoint).toBe('/other')
    expect(app.disks.map((d) => d.usedBytes)).toEqual([1, 2])
    app.updateSystemDisk(disk('/data', 7))
    expect(app.disks.map((d) => d.usedBytes)).toEqual([1, 7])
    const before = { ...app.settings }
    expect(() => app.saveSettings({ ...before, theme: 'auto' })).toThrow(INVALID_VALUE)
    expect(app.settings).toEqual(before)
  })
})

describe('settings record', () => {
  const valid = AppSettingsModel.defaults('en-US', 1024)

  it('has the binary defaults and maps presets written in the other base', () => {
    expect(valid.largeFileMinimumBytes).toBe(104_857_600)
    expect(valid.duplicateFileMinimumBytes).toBe(204_800)
    expect(AppSettingsModel.parse({ ...valid, largeFileMinimumBytes: 100_000_000 }, 1024).largeFileMinimumBytes).toBe(
      104_857_600,
    )
    expect(
      AppSettingsModel.parse({ ...valid, duplicateFileMinimumBytes: 1_048_576 }, 1000).duplicateFileMinimumBytes,
    ).toBe(1_000_000)
  })

  it.each([
    [{ ...valid, extra: 1 }, INVALID_DOCUMENT],
    [
      { language: 'en-US', theme: 'system', largeFileMinimumBytes: 104_857_600, duplicateFileMinimumBytes: 204_800 },
      INVALID_DOCUMENT,
    ],
    [[], INVALID_DOCUMENT],
    [null, INVALID_DOCUMENT],
    [{ ...valid, duplicateFileMinimumBytes: 123456 }, INVALID_VALUE],
    [{ ...valid, duplicateFileMinimumBytes: '204800' }, INVALID_VALUE],
    [{ ...valid, language: 'en' }, INVALID_VALUE],
    [{ ...valid, language: 'EN-US' }, INVALID_VALUE],
    [{ ...valid, theme: 'auto' }, INVALID_VALUE],
    [{ ...valid, duplicateKeeperRule: 'largest' }, INVALID_VALUE],
  ])('refuses %j', (value, message) => {
    expect(() => AppSettingsModel.parse(value, 1024)).toThrow(message)
  })

  it('checks the storage scope preferences strictly', () => {
    const nine = Array.from({ length: 9 }, (_, i) => `/data/${i}`)
    expect(() => parseStorageScopePreferences({ selectedPaths: {}, recentFolders: nine })).toThrow(
      'Invalid recent storage folders',
    )
    expect(() => parseStorageScopePreferences({ selectedPaths: {}, recentFolders: ['/a', ' '] })).toThrow(
      'Invalid recent storage folders',
    )
    expect(() => parseStorageScopePreferences({ selectedPaths: {}, recentFolders: ['/a', '/a/'] })).toThrow(
      'Duplicate recent storage folders',
    )
    expect(() => parseStorageScopePreferences({ selectedPaths: { cleanup: '/a' }, recentFolders: [] })).toThrow(
      'Invalid storage scope selection',
    )
    expect(
      parseStorageScopePreferences({ selectedPaths: { analysis: '/data ' }, recentFolders: [] }).selectedPaths,
    ).toEqual({ analysis: '/data' })
  })
})

describe('settings persistence', () => {
  it('saves queued writes in order, goes on after a failure and reads what was queued before', async () => {
    const store = new MemoryStore()
    const service = new SettingsPersistenceService(async () => asStore(store))
    store.failNextSave = true
    const first = service.saveSettings({ n: 1 })
    const second = service.saveSettings({ n: 2 })
    const third = service.saveSettings({ n: 3 })
    const read = service.loadSettings()
    await expect(first).rejects.toThrow('disk full')
    await second
    await third
    expect(await read).toEqual({ n: 3 })
    expect(store.saved.map((doc) => (doc.settings as { n: number }).n)).toEqual([2, 3])
    await service.saveSettings(null)
    expect(await service.loadSettings()).toBeNull()
  })

  it('tries to open the file again after a failed open', async () => {
    let attempts = 0
    const service = new SettingsPersistenceService(async () => {
      attempts += 1
      if (attempts === 1) throw new Error('cannot open')
      return asStore(new MemoryStore())
    })
    await expect(service.loadSettings()).rejects.toThrow('cannot open')
    expect(await service.loadSettings()).toBeNull()
    expect(attempts).toBe(2)
  })

  it('loads defaults for an invalid saved record and clears it', async () => {
    setActivePinia(createPinia())
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const load = vi
      .spyOn(SettingsPersistence, 'loadSettings')
      .mockResolvedValue({ ...AppSettingsModel.defaults('ja-JP'), extra: true })
    const clear = vi.spyOn(SettingsPersistence, 'clearSettings').mockResolvedValue()
    const app = useAppStore()
    app.settings.theme = 'dark'
    await app.loadSettings()
    expect(app.settings.theme).toBe('system')
    expect(clear).toHaveBeenCalledOnce()
    expect(warn).toHaveBeenCalledWith('[settings] saved_settings_invalid', { error: INVALID_DOCUMENT })
    load.mockRestore()
    clear.mockRestore()
    warn.mockRestore()
  })
})

describe('update progress', () => {
  it.each([
    [50, 0, null],
    [50, null, null],
    [150, 100, 100],
    [42.6, 100, 42.6],
  ])('percent of %s of %s is %s', (downloaded, total, expected) => {
    expect(UpdateProgress.percent(downloaded, total)).toBe(expected)
  })
})
