import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { setLocale, translate, type LocaleCode } from '../src/i18n'
import { resetIpcForTests } from '../src/services/ipc'
import { useAppStore } from '../src/stores/app'
import { HistoryPresenter } from '../src/history/history-presenter'
import QvHistoryPage from '../src/history/qv-history-page.vue'
import type { OperationRecord } from '../src/history/records'
import { FakeShell, flush } from './support/fake-shell'
import { record } from './support/operation-record'

const uninstallRecord = (applications: unknown[], fields: Partial<OperationRecord> = {}) =>
  record({
    category: 'applicationUninstall',
    releasedBytes: 999_999,
    details: { type: 'applicationUninstall', payload: { batchId: 'b', applications, restartRequired: false } },
    ...fields,
  })
const application = (name: string, actions: unknown[], restartRequired = false) => ({
  applicationId: `application-${name}`,
  applicationName: name,
  applicationIdentifier: `id.${name}`,
  restartRequired,
  actions,
})
const action = (status: string, expectedBytes: number, releasedBytes: number, reason: string | null = null) => ({
  componentId: 'component-1',
  kind: 'nativeInstaller',
  status,
  reason,
  expectedBytes,
  releasedBytes,
})

let shell: FakeShell
let wrappers: VueWrapper[] = []
beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en-US')
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  shell = new FakeShell()
})
afterEach(() => {
  for (const wrapper of wrappers) wrapper.unmount()
  wrappers = []
  shell.remove()
  resetIpcForTests()
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('history presenter', () => {
  it.each([
    ['a file record counts its released bytes', record(), 2048],
    ['a file record without released bytes counts 0', record({ releasedBytes: null }), 0],
    ['an estimate counts the expected bytes', record({ releasedBytesIsEstimate: true }), 4096],
    [
      "an uninstall counts its actions' released bytes, not its own field",
      uninstallRecord([
        application('A', [action('completed', 100, 70), action('completed', 10, 5)]),
        application('B', [action('failed', 50, 0)]),
      ]),
      75,
    ],
  ])('result space: %s', (_name, entry, bytes) => {
    expect(HistoryPresenter.resultSpace(entry)).toBe(bytes)
  })

  it.each([
    [record({ dryRun: true, category: 'deepCleanup' }), 'search'],
    [record({ dryRun: true, category: 'applicationUninstall' }), 'search'],
    [record({ category: 'deepCleanup' }), 'deepCleanup'],
    [record({ category: 'largeFileCleanup' }), 'largeFiles'],
    [record({ category: 'duplicateFileCleanup' }), 'duplicateFiles'],
    [record({ category: 'applicationUninstall' }), 'uninstall'],
  ])('icon of %#', (entry, icon) => {
    expect(HistoryPresenter.icon(entry)).toBe(icon)
  })

  it('a duration is rounded to whole seconds, never negative, formatted once', () => {
    const long = record({ startedAtMs: 1000, finishedAtMs: 1000 + 1_500_400 })
    expect(HistoryPresenter.durationSeconds(long)).toBe(1500)
    expect(HistoryPresenter.duration(long)).toBe(`${(1500).toLocaleString()} sec`)
    expect(HistoryPresenter.durationSeconds(record({ startedAtMs: 5000, finishedAtMs: 1000 }))).toBe(0)
    expect(HistoryPresenter.durationSeconds(record({ startedAtMs: 0, finishedAtMs: 1499 }))).toBe(1)
  })

  const SUMMARIES: [LocaleCode, string, string, string, string][] = [
    [
      'en-US',
      '1 cleanup item · 1 processed',
      '3 cleanup items · 2 processed',
      '1 app selected · 0 uninstalled',
      '2 apps selected · 1 uninstalled',
    ],
    [
      'zh-CN',
      '1 个清理项目 · 已处理 1',
      '3 个清理项目 · 已处理 2',
      '已选 1 个应用 · 已卸载 0',
      '已选 2 个应用 · 已卸载 1',
    ],
    [
      'zh-TW',
      '1 個清理項目 · 已處理 1',
      '3 個清理項目 · 已處理 2',
      '已選 1 個應用程式 · 已解除安裝 0',
      '已選 2 個應用程式 · 已解除安裝 1',
    ],
    [
      'ja-JP',
      'クリーンアップ項目 1 件 · 1 件を処理',
      'クリーンアップ項目 3 件 · 2 件を処理',
      '1 個のアプリを選択 · 0 個をアンインストール',
      '2 個のアプリを選択 · 1 個をアンインストール',
    ],
  ]
  it.each(SUMMARIES)('summaries in %s: cleanup by processed count, uninstall by selected count', (locale, ...texts) => {
    setLocale(locale)
    const cleanup = (selected: number, affected: number) =>
      HistoryPresenter.summary(record({ selectedItemCount: selected, affectedItemCount: affected }))
    const uninstall = (selected: number, affected: number) =>
      HistoryPresenter.summary(uninstallRecord([], { selectedItemCount: selected, affectedItemCount: affected }))
    // The cleanup form follows the processed count, the uninstall form the selected one.
    expect([cleanup(1, 1), cleanup(3, 2), uninstall(1, 0), uninstall(2, 1)]).toEqual(texts)
    if (locale === 'en-US') {
      expect(cleanup(2, 1)).toBe('2 cleanup item · 1 processed')
      expect(uninstall(1, 2)).toBe('1 app selected · 2 uninstalled')
    }
  })

  it('uninstall lines: failed before cancelled before restart; a cancelled app is not counted', () => {
    const entry = uninstallRecord([
      application('Failed', [action('cancelled', 5, 0), action('failed', 10, 0, 'nativeInstallerFailed')]),
      application('Stopped', [action('completed', 40, 40), action('cancelled', 60, 0)]),
      application('Restart', [action('completed', 30, 30)], true),
      application('Done', [action('completed', 2048, 1024)]),
    ])
    const lines = HistoryPresenter.lines(entry).map((line) => [
      line.mark,
      line.warning,
      line.name,
      line.tooltip,
      line.message,
      line.amounts.map((amount) => `${amount.label} ${amount.value}`.trim()),
    ])
    expect(lines).toEqual([
      [
        'info',
        true,
        'Failed',
        'id.Failed',
        'Windows Installer could not complete the uninstall',
        ['Expected 15 B', 'Not included in cleaned space'],
      ],
      [
        'minus',
        true,
        'Stopped',
        'id.Stopped',
        'Cancelled before uninstall started',
        ['Expected 100 B', 'Not included in cleaned space'],
      ],
      [
        'check',
        false,
        'Restart',
        'id.Restart',
        'Windows reports that a restart is required to finish the change',
        ['Expected 30 B', 'Actual 30 B'],
      ],
      ['check', false, 'Done', 'id.Done', 'Uninstall completed', ['Expected 2.00 KB', 'Actual 1.00 KB']],
    ])
  })

  it('a deep cleanup lists its rule actions, then its leftover actions', () => {
    const entry = record({
      category: 'deepCleanup',
      details: {
        type: 'deepCleanup',
        payload: {
          cleanup: {
            actions: [
              {
                ruleId: 'a.b',
                name: 'Rule B',
                message: 'Done',
                status: 'completed',
                bytesExpected: 10,
                releasedBytes: 10,
                failedItemCount: 0,
              },
              {
                ruleId: 'a.c',
                name: 'Rule C',
                message: 'Part',
                status: 'partial',
                bytesExpected: 20,
                releasedBytes: 5,
                failedItemCount: 2,
              },
            ],
          },
          applicationLeftovers: {
            actions: [
              {
                candidateId: 'c1',
                applicationIdentifier: 'id.one',
                applicationName: '',
                status: 'completed',
                reason: null,
                expectedBytes: 3,
                releasedBytes: 3,
              },
              {
                candidateId: 'c2',
                applicationIdentifier: '',
                applicationName: '',
                status: 'failed',
                reason: 'candidateChanged',
                expectedBytes: 4,
                releasedBytes: 0,
              },
            ],
          },
        },
      },
    })
    expect(HistoryPresenter.lines(entry).map((line) => [line.mark, line.name, line.message])).toEqual([
      ['check', 'Rule B', 'Done'],
      ['info', 'Rule C', 'Part'],
      ['check', 'id.one', 'Deleted permanently'],
      ['info', 'c2', 'Contents changed after confirmation and were skipped'],
    ])
  })
})

describe('history page', () => {
  const mountPage = (history: OperationRecord[], busy = false) => {
    const wrapper = mount(QvHistoryPage, { props: { history, busy }, attachTo: document.body })
    wrappers.push(wrapper)
    return wrapper
  }

  it('without records shows the empty state and no clear action', () => {
    const wrapper = mountPage([])
    expect(wrapper.find('.qv-empty-state-title').text()).toBe('No cleanup history yet')
    expect(wrapper.find('.history-clear').exists()).toBe(false)
  })

  it('clearing asks first; only the confirmation requests the clear', async () => {
    const wrapper = mountPage([record()])
    await wrapper.find('.history-clear').trigger('click')
    await flush()
    expect(document.body.textContent).toContain('Clear all cleanup history?')
    expect(wrapper.emitted('clear')).toBeUndefined()
    const confirm = document.querySelector<HTMLButtonElement>('.qv-destructive-dialog-confirm')!
    expect(confirm.textContent?.trim()).toBe('Clear History')
    confirm.click()
    await flush()
    expect(wrapper.emitted('clear')).toHaveLength(1)
    await wrapper.setProps({ busy: true })
    expect(wrapper.find('.history-clear').attributes('disabled')).toBeDefined()
  })

  it('a row shows its figures and opens its details; a record without payload shows only the frame', async () => {
    const files = record({
      operationId: 'files',
      failedItemCount: 1,
      details: {
        type: 'largeFileCleanup',
        payload: {
          items: [
            { path: '/data/movies/holiday.mp4', status: 'deleted' },
            { path: '/data/locked.iso', status: 'failed' },
          ],
          omittedItemCount: 3,
        },
      },
    })
    const bare = record({ operationId: 'bare', details: null })
    const wrapper = mountPage([files, bare])
    const row = wrapper.find('.history-row[data-operation-id="files"]')
    expect(row.find('.history-row-title strong').text()).toBe('Large File Cleanup')
    expect(row.find('.history-row-badge').text()).toBe('Some items skipped')
    expect(row.find('[data-column="expected"]').text()).toBe('4.00 KB')
    expect(row.find('[data-column="result"]').text()).toBe('2.00 KB')
    await row.trigger('click')
    await flush()
    const dialog = document.querySelector('.qv-history-detail-dialog')!
    expect(dialog.querySelector('[data-figure="failed"]')?.getAttribute('data-warning')).toBe('true')
    expect([...dialog.querySelectorAll('.qv-history-detail-line-message')].map((el) => el.textContent)).toEqual([
      'Deleted permanently',
      'Could not delete',
    ])
    expect(dialog.querySelector('.qv-history-detail-omitted')?.textContent?.trim()).toBe('3 more items not expanded')
    expect(dialog.textContent).toContain(`${translate('history.duration')} 2 sec`)
    ;(dialog.querySelector('.qv-history-detail-footer button') as HTMLButtonElement).click()
    await flush()
    await wrapper.find('.history-row[data-operation-id="bare"]').trigger('click')
    await flush()
    const plain = document.querySelector('.qv-history-detail-dialog')!
    expect(plain.textContent).toContain('Cleanup details')
    expect(plain.querySelector('.qv-history-detail-body')).toBeNull()
  })
})
