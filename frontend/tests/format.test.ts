import { afterEach, describe, expect, it, vi } from 'vitest'
import { ByteSizeService, FormatService, SizePresetConverter } from '../src/services/byte-size-service'

describe('byte sizes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1152, '1.13 KB'],
    [1536, '1.50 KB'],
    [10_239, '10.00 KB'],
    [10_240, '10.0 KB'],
    [102_359, '100.0 KB'],
    [102_400, '100 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.00 MB'],
    [5_368_709_120, '5.00 GB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('base 1024: %d bytes read %s', (value, text) => {
    expect(FormatService.bytes(value, 1024)).toBe(text)
  })

  it.each([
    [999, '999 B'],
    [1000, '1.00 KB'],
    [1_000_000, '1.00 MB'],
    [1_000_000_000_000, '1.00 TB'],
    [1005, '1.01 KB'],
    [1_234_567_890, '1.23 GB'],
  ])('base 1000: %d bytes read %s', (value, text) => {
    expect(FormatService.bytes(value, 1000)).toBe(text)
  })

  it('size presets in both bases and their labels', () => {
    expect(SizePresetConverter.bytes({ amount: 100, unit: 'MB' }, 1024)).toBe(104_857_600)
    expect(
      SizePresetConverter.byteValues(
        [
          { amount: 100, unit: 'MB' },
          { amount: 1, unit: 'GB' },
        ],
        1000,
      ),
    ).toEqual([100_000_000, 1_000_000_000])
    // The page runs outside the shell on Linux here: binary units.
    expect(ByteSizeService.presetOptions([{ amount: 100, unit: 'MB' }])).toEqual([
      { bytes: 104_857_600, label: '100 MB' },
    ])
  })
})

describe('numbers, dates, durations, lists', () => {
  it('elapsed seconds round half up and never go below zero', () => {
    expect(FormatService.elapsedSeconds(0, 1499)).toBe('1')
    expect(FormatService.elapsedSeconds(0, 1500)).toBe('2')
    expect(FormatService.elapsedSeconds(5000, 1000)).toBe('0')
    expect(FormatService.elapsedSeconds(Number.NaN, 1000)).toBe('—')
  })

  it('dates: em dash for missing values, locale order, no comma between date and time', () => {
    expect(FormatService.dateTime(undefined)).toBe('—')
    expect(FormatService.dateTime(Number.NaN, 'en-US')).toBe('—')
    expect(FormatService.dateTime(Number.POSITIVE_INFINITY, 'en-US')).toBe('—')
    const ms = new Date(2025, 0, 15, 14, 30).getTime()
    expect(FormatService.dateTime(ms, 'en-US')).toBe('01/15/2025 14:30')
    expect(FormatService.dateTime(ms, 'ja-JP')).toBe('2025/01/15 14:30')
  })

  it('percent stays within 0 and 100', () => {
    expect(FormatService.percent(5, 0)).toBe(0)
    expect(FormatService.percent(150, 100)).toBe(100)
    expect(FormatService.percent(-1, 100)).toBe(0)
    expect(FormatService.percent(1, 3)).toBeCloseTo(33.333, 2)
  })

  describe('integers follow the interface language, whatever the web view’s locale', () => {
    const native = Intl.NumberFormat
    afterEach(() => {
      Intl.NumberFormat = native
    })
    it.each([
      ['en-US-POSIX', 'en-US', 4222, '4,222'],
      ['de-DE', 'ja-JP', 1_234_567, '1,234,567'],
      ['en-US', 'zh-TW', 4222, '4,222'],
    ])('web view %s, language %s: %d reads %s', async (webView, language, value, text) => {
      // The web view's default locale stands in for the desktop window's.
      Intl.NumberFormat = function (locales?: string | string[], options?: Intl.NumberFormatOptions) {
        return new native(locales ?? webView, options)
      } as unknown as typeof Intl.NumberFormat
      vi.resetModules()
      const i18n = await import('../src/i18n')
      const { FormatService: fresh } = await import('../src/services/byte-size-service')
      i18n.setLocale(language as 'en-US')
      expect(fresh.integer(value)).toBe(text)
      expect(fresh.elapsedSeconds(0, value * 1000)).toBe(text)
    })
  })

  it('lists follow the given locale', () => {
    expect(FormatService.list(['a.exe', 'b.exe', 'c.exe'], 'en-US')).toBe('a.exe, b.exe, & c.exe')
    expect(FormatService.list(['a.exe', 'b.exe'], 'ja-JP')).toBe('a.exe、b.exe')
  })
})
