import { afterEach, describe, expect, it } from 'vitest'
import { catalogs, chooseCase, hasMessage, optionalLookup, rawLookup, setLocale, translate } from '../src/i18n'

afterEach(() => setLocale('en-US'))

describe('translation', () => {
  it('chooses cases by the plural number: two cases one/other, three cases zero/one/other', () => {
    expect(translate('common.fileCount', { count: '0' }, 0)).toBe('0 files')
    expect(translate('common.fileCount', { count: '1' }, 1)).toBe('1 file')
    expect(translate('common.fileCount', { count: '2' }, 2)).toBe('2 files')
    expect(translate('loading.elapsedSeconds', { count: '1' }, 1)).toBe('1 sec')
    expect(translate('cleanup.applicationComponentCount', { count: 0 }, 0)).toBe('No items available to optimize')
    expect(translate('cleanup.applicationComponentCount', { count: 1 }, 1)).toBe('1 item available to optimize')
    expect(translate('cleanup.applicationComponentCount', { count: 1234 }, 1234)).toBe(
      '1234 items available to optimize',
    )
    expect(chooseCase(-1, 2)).toBe(0)
    expect(chooseCase(-1, 3)).toBe(1)
    expect(chooseCase(-2, 2)).toBe(1)
  })

  it('without a plural number a numeric count, then n, chooses; without any, the "one" case', () => {
    expect(translate('common.itemCount', { count: 1 })).toBe('1 item')
    expect(translate('common.itemCount', { count: 5 })).toBe('5 items')
    expect(translate('common.itemCount', { count: '5' })).toBe('5 item')
    // The plural number wins over a numeric count.
    expect(translate('common.itemCount', { count: 1 }, 3)).toBe('1 items')
  })

  it('the case follows the number the counted noun belongs to', () => {
    expect(translate('history.recordSummary', { items: '1', files: '5' }, 1)).toBe('1 cleanup item · 5 processed')
    expect(translate('history.recordSummary', { items: '2', files: '1' }, 2)).toBe('2 cleanup items · 1 processed')
    expect(translate('analysis.folderFileSummary', { folders: '3', files: '1' }, 1)).toBe('3 folder · 1 file')
    expect(translate('cleanup.sourceFiles', { count: '1' }, 1)).toBe('1 files')
    expect(translate('duplicateFiles.selectGroup', { count: '0' }, 0)).toBe('Select 0 copies')
  })

  it('falls back to English, then to the key itself', () => {
    const japanese = catalogs['ja-JP'] as Record<string, Record<string, string>>
    const saved = japanese.common.open
    delete japanese.common.open
    try {
      setLocale('ja-JP')
      expect(translate('common.open')).toBe('Open')
      expect(hasMessage('common.open')).toBe(false)
      expect(optionalLookup('common.open')).toBeNull()
      expect(translate('errors.diskOnFire')).toBe('errors.diskOnFire')
      expect(translate('common.close')).toBe(japanese.common.close)
    } finally {
      japanese.common.open = saved
    }
  })

  it('inserts values literally and leaves missing slots empty', () => {
    const name = 'C:\\{weird}|<b>&amp;</b>'
    expect(translate('scanScope.removeFolder', { name })).toBe(`Remove ${name} from history`)
    expect(translate('scanScope.removeFolder')).toBe('Remove  from history')
    expect(translate('settings.versionValue', { version: 1234 })).toBe('Version 1234')
  })

  it('finds rule texts by whole rule id only through the optional lookup', () => {
    expect(optionalLookup('cleanupRules.entries.system.user-temp.name')).toBe('Temporary files')
    expect(translate('cleanupRules.entries.system.user-temp.name')).toBe('cleanupRules.entries.system.user-temp.name')
    expect(optionalLookup('cleanupRules.entries.app.example-cache.name')).toBeNull()
    expect(optionalLookup('cleanupRules.entries.app.example-cache.impact')).toBeNull()
    expect(optionalLookup('cleanupRules.actionReasons.runningProcesses', { processes: 'a.exe, b.exe' })).toBe(
      'Close a.exe, b.exe and try again',
    )
    expect(optionalLookup('cleanupRules.actionReasons.unknownReason')).toBeNull()
    expect(typeof rawLookup('cleanupRules.categories')).toBe('object')
    expect(rawLookup('no.such.key')).toEqual({})
  })

  it('switching the locale changes every text', () => {
    setLocale('zh-CN')
    expect(translate('navigation.cleanup')).not.toBe('Deep Cleanup')
    expect(translate('common.fileCount', { count: '0' }, 0)).toContain('0')
    setLocale('en-US')
    expect(translate('navigation.cleanup')).toBe('Deep Cleanup')
  })
})
