import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { i18n, setLocale } from '../src/i18n'
import { resetIpcForTests } from '../src/services/ipc'
import QvLargeFileCleanupPage from '../src/storage/qv-large-file-cleanup-page.vue'
import QvLargeFileList from '../src/storage/qv-large-file-list.vue'
import QvDuplicateFileGroups from '../src/storage/qv-duplicate-file-groups.vue'
import QvDuplicateCleanupPage from '../src/storage/qv-duplicate-cleanup-page.vue'
import type { DuplicateFileGroup, DuplicateFileScanResult, LargeFileScanResult } from '../src/storage/records'
import { FakeShell, flush } from './support/fake-shell'
import { MIB, largeFile as file, largeResult } from './support/large-files'

const DISK = { name: 'root', mountPoint: '/', totalBytes: 100, availableBytes: 40, usedBytes: 60 }

let shell: FakeShell
let wrappers: VueWrapper[] = []
beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en-US')
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  shell = new FakeShell({
    'plugin:store|load': () => 1,
    'plugin:store|set': () => null,
    'plugin:store|save': () => null,
    get_file_icons: () => ({ assignments: [], assets: [] }),
  })
})
afterEach(() => {
  for (const wrapper of wrappers) wrapper.unmount()
  wrappers = []
  shell.remove()
  resetIpcForTests()
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})
function keep<T extends VueWrapper>(wrapper: T): T {
  wrappers.push(wrapper)
  return wrapper
}

describe('large file cleanup page', () => {
  const mountPage = (result: LargeFileScanResult | null, minimumBytes: number, onDeleteMany?: () => void) =>
    keep(
      mount(QvLargeFileCleanupPage, {
        props: {
          disk: DISK,
          disks: [DISK],
          result,
          progress: null,
          minimumBytes,
          busy: false,
          cancelling: false,
          deleting: false,
          onDeleteMany,
        },
        global: { plugins: [i18n] },
        attachTo: document.body,
      }),
    )
  const minimum = (wrapper: VueWrapper) => wrapper.get('select[name="large-file-minimum"]')

  it('scans again at once for a lowered minimum, only narrows for a raised one, and ignores the current value', async () => {
    const entries = [file('a.mkv', 600 * MIB), file('b.zip', 200 * MIB)]
    const wrapper = mountPage(largeResult(entries, 100 * MIB), 100 * MIB)
    await minimum(wrapper).setValue(String(100 * MIB))
    expect(wrapper.emitted('updateMinimum')).toBeUndefined()

    await minimum(wrapper).setValue(String(500 * MIB))
    expect(wrapper.emitted('updateMinimum')).toEqual([[500 * MIB]])
    expect(wrapper.emitted('find')).toBeUndefined()
    // The setting comes back raised: the smaller file leaves the list and the summary.
    await wrapper.setProps({ minimumBytes: 500 * MIB })
    expect(wrapper.findAll('.large-file-row[data-path]').map((row) => row.attributes('data-path'))).toEqual([
      '/data/a.mkv',
    ])
    expect(wrapper.get('.qv-result-summary-title').text()).toBe('Found 1 file at least 500 MB')

    await minimum(wrapper).setValue(String(50 * MIB))
    expect(wrapper.emitted('updateMinimum')?.at(-1)).toEqual([50 * MIB])
    expect(wrapper.emitted('find')).toEqual([['/data', false]])
    await wrapper.setProps({ minimumBytes: 50 * MIB })
    expect(wrapper.text()).toContain('Scan again to apply the new minimum file size')
  })

  it('keeps the dialog and its files when the delete is refused, and closes it once a delete ends', async () => {
    // The shell refuses the first request; the second starts a delete, as the store does, at once.
    let accept = false
    const wrapper = mountPage(
      largeResult([file('a.mkv', 600 * MIB), file('b.zip', 200 * MIB)], 100 * MIB),
      100 * MIB,
      () => {
        if (accept) void wrapper.setProps({ deleting: true })
      },
    )
    await wrapper.get('.large-file-row[data-path="/data/a.mkv"] .large-file-delete').trigger('click')
    await flush(2)
    const confirm = () =>
      [...document.querySelectorAll<HTMLButtonElement>('.qv-destructive-dialog-footer button')].at(-1)!
    expect(document.body.textContent).toContain('Permanently delete this file?')
    confirm().click()
    await flush(2)
    expect(wrapper.emitted('deleteMany')?.[0]).toEqual([[file('a.mkv', 600 * MIB)]])
    // Nothing started deleting: the shell refused, so the dialog stays.
    expect(document.querySelector('.qv-destructive-dialog')).not.toBeNull()
    accept = true
    confirm().click()
    await flush(2)
    expect(document.querySelector('.qv-destructive-dialog')).not.toBeNull()
    await wrapper.setProps({ deleting: false })
    await flush(2)
    expect(document.querySelector('.qv-destructive-dialog')).toBeNull()
  })

  it('selects every row of the filtered list, also those not shown yet, and the footer counts every selected file', async () => {
    const videos = Array.from({ length: 81 }, (_, i) => file(`clip-${i}.mp4`, (200 + i) * MIB))
    const wrapper = mountPage(largeResult([...videos, file('disk.iso', 900 * MIB)], 100 * MIB), 100 * MIB)
    await wrapper.get('.large-file-row[data-path="/data/disk.iso"] .qv-result-checkbox').trigger('click')
    await wrapper.get('.qv-file-category-option[data-value="video"]').trigger('click')
    expect(wrapper.findAll('.large-file-row[data-path]')).toHaveLength(80)
    await wrapper.get('.large-file-head .qv-result-checkbox').trigger('click')
    expect(wrapper.get('.qv-selection-action-bar-selected').text()).toBe('82 files')
    expect(wrapper.get('.qv-load-more-button').text()).toBe('Show more · 1 file')
    await wrapper.get('.qv-load-more-button').trigger('click')
    expect(wrapper.findAll('.large-file-row[data-path][data-selected="true"]')).toHaveLength(81)
  }, 30_000)
})

describe('large file list', () => {
  it('sorts by a new column ascending for names and descending otherwise, flipping the active one', async () => {
    const entries = [file('b10.bin', 3), file('b2.bin', 1), file('a.bin', 2)]
    const wrapper = keep(
      mount(QvLargeFileList, {
        props: { entries, selectedPaths: [], openDisabled: false, deleteDisabled: false },
        global: { plugins: [i18n] },
      }),
    )
    const names = () =>
      wrapper.findAll('.large-file-row[data-path] .large-file-name').map((row) => row.attributes('title'))
    expect(names()).toEqual(['b10.bin', 'a.bin', 'b2.bin'])
    const heads = wrapper.findAll('.large-file-sort')
    await heads[0].trigger('click')
    expect(names()).toEqual(['a.bin', 'b2.bin', 'b10.bin'])
    await heads[0].trigger('click')
    expect(names()).toEqual(['b10.bin', 'b2.bin', 'a.bin'])
  })
})

const group = (i: number, name = `f${i}.bin`, copies = 2): DuplicateFileGroup => ({
  id: `g${i}`,
  hash: `h${i}`,
  kind: 'file',
  bytesPerFile: 100,
  fileCountPerEntry: 1,
  reclaimableBytes: 100 * (copies - 1),
  entries: Array.from({ length: copies }, (_, c) => ({
    name,
    path: `/d${c}/${i}/${name}`,
    parentPath: `/d${c}/${i}`,
    bytes: 100,
    modifiedAtMs: 1,
  })),
})

describe('duplicate groups', () => {
  const mountGroups = (groups: DuplicateFileGroup[], hasMore: boolean, remainingGroupCount = 0) =>
    keep(
      mount(QvDuplicateFileGroups, {
        props: {
          scanId: 1,
          category: 'all',
          groups,
          keeperRule: 'shortestPath',
          selectedPaths: [],
          selectionDisabled: false,
          openDisabled: false,
          deleteDisabled: false,
          hasMore,
          loadingMore: false,
          remainingGroupCount,
        },
        global: { plugins: [i18n] },
      }),
    )

  it('reveals loaded groups before asking for a page, and asks only once every loaded group shows', async () => {
    const wrapper = mountGroups(
      Array.from({ length: 41 }, (_, i) => group(i)),
      true,
      10,
    )
    expect(wrapper.findAll('.duplicate-group')).toHaveLength(40)
    expect(wrapper.get('.duplicate-groups-more').text()).toBe('Show more · 11 duplicate groups')
    await wrapper.get('.duplicate-groups-more button').trigger('click')
    expect(wrapper.findAll('.duplicate-group')).toHaveLength(41)
    expect(wrapper.emitted('loadMore')).toBeUndefined()
    await wrapper.get('.duplicate-groups-more button').trigger('click')
    expect(wrapper.emitted('loadMore')).toEqual([['all']])
    // The page arrives: the new groups show.
    await wrapper.setProps({
      groups: Array.from({ length: 51 }, (_, i) => group(i)),
      remainingGroupCount: 0,
      hasMore: false,
    })
    expect(wrapper.findAll('.duplicate-group')).toHaveLength(51)
  }, 30_000)

  it('never lets the last unselected copy be ticked, and the group button keeps the keeper', async () => {
    const three = group(1, 'a.bin', 3)
    const wrapper = mountGroups([three], false)
    const boxes = () => wrapper.findAll('.duplicate-entry .qv-result-checkbox')
    await wrapper.setProps({ selectedPaths: [three.entries[1].path, three.entries[2].path] })
    expect(boxes()[0].attributes('disabled')).toBeDefined()
    await wrapper.get('.duplicate-group-select').trigger('click')
    // Already applied: the press clears the group.
    expect(wrapper.emitted('update:selectedPaths')?.at(-1)).toEqual([[]])
    await wrapper.setProps({ selectedPaths: [three.entries[0].path] })
    await wrapper.get('.duplicate-group-select').trigger('click')
    expect(wrapper.emitted('update:selectedPaths')?.at(-1)).toEqual([[three.entries[1].path, three.entries[2].path]])
  })
})

describe('duplicate cleanup page', () => {
  it('smart select takes the copies of every loaded group, whatever the filter shows, and a second press clears', async () => {
    const groups = [group(1, 'photo.jpg'), group(2, 'song.mp3'), group(3, 'clip.mp4')]
    const result: DuplicateFileScanResult = {
      scanId: 4,
      roots: ['/d0'],
      scannedAtMs: 1,
      scannedFileCount: 6,
      skippedCount: 0,
      duplicateFileCount: 6,
      totalDuplicateBytes: 600,
      reclaimableBytes: 300,
      totalGroupCount: 3,
      returnedGroupCount: 3,
      truncated: false,
      groups,
    }
    const wrapper = keep(
      mount(QvDuplicateCleanupPage, {
        props: {
          disk: DISK,
          disks: [DISK],
          result,
          resultComplete: true,
          hasMore: false,
          loadingMore: false,
          progress: null,
          busy: false,
          cancelling: false,
          deleting: false,
          keeperRule: 'shortestPath',
        },
        global: { plugins: [i18n] },
      }),
    )
    await wrapper.get('.qv-file-category-option[data-value="image"]').trigger('click')
    expect(wrapper.findAll('.duplicate-group')).toHaveLength(1)
    await wrapper.get('.duplicate-smart-select').trigger('click')
    expect(wrapper.get('.qv-selection-action-bar-selected').text()).toBe('3 copies')
    expect(wrapper.get('.duplicate-smart-select').attributes('aria-pressed')).toBe('true')
    await wrapper.get('.duplicate-smart-select').trigger('click')
    expect(wrapper.get('.qv-selection-action-bar-selected').text()).toBe('0 copies')
    // While the result is incomplete the action is unavailable.
    await wrapper.setProps({ resultComplete: false })
    expect(wrapper.get('.duplicate-smart-select').attributes('disabled')).toBeDefined()
    expect(wrapper.find('.qv-selection-action-bar').exists()).toBe(false)
  })
})

describe('analysis details', () => {
  it('mounts a folder of 450 entries 200 at a time', async () => {
    const { default: QvAnalysisPage } = await import('../src/storage/qv-analysis-page.vue')
    const entries = Array.from({ length: 450 }, (_, i) => ({
      name: `f${i}`,
      path: `/data/f${i}`,
      bytes: 1000 - i,
      fileCount: 1,
      isDirectory: false,
    }))
    const result = { scanId: 1, root: '/data', scannedAtMs: 1, totalBytes: 1, skippedCount: 0, entries }
    const wrapper = keep(
      mount(QvAnalysisPage, {
        props: {
          result,
          homePath: '/data',
          progress: null,
          busy: false,
          cancelling: false,
          deleting: false,
          disk: DISK,
          disks: [DISK],
        },
        global: { plugins: [i18n] },
      }),
    )
    await wrapper.findAll('.analysis-switch button')[1].trigger('click')
    expect(wrapper.findAll('.analysis-row[data-path]')).toHaveLength(200)
    expect(wrapper.get('.qv-load-more-button').text()).toBe('Show more · 250 items')
    await wrapper.get('.qv-load-more-button').trigger('click')
    await wrapper.get('.qv-load-more-button').trigger('click')
    expect(wrapper.findAll('.analysis-row[data-path]')).toHaveLength(450)
    expect(wrapper.find('.qv-load-more-button').exists()).toBe(false)
  }, 30_000)
})

describe('analysis details table', () => {
  it('sorts Size ascending from a fresh table, then Name ascending and Files descending, with the hint of the next click', async () => {
    const { default: QvAnalysisDetailsTable } = await import('../src/storage/qv-analysis-details-table.vue')
    const entry = (name: string, bytes: number, fileCount: number) => ({
      name,
      path: `/r/${name}`,
      bytes,
      fileCount,
      isDirectory: true,
    })
    const entries = [entry('b10', 30, 1), entry('b2', 20, 3), entry('a', 10, 2)]
    const wrapper = keep(
      mount(QvAnalysisDetailsTable, {
        props: { entries, openDisabled: false, deleteDisabled: false },
        global: { plugins: [i18n] },
      }),
    )
    const order = () => wrapper.findAll('.analysis-row[data-path] .analysis-row-label').map((label) => label.text())
    const header = (key: string) => wrapper.get(`.analysis-sort-${key}`)
    expect(order()).toEqual(['b10', 'b2', 'a'])
    expect(header('bytes').attributes('title')).toBe('Sort ascending')
    expect(header('fileCount').attributes('title')).toBe('Sort descending')
    await header('bytes').trigger('click')
    expect(order()).toEqual(['a', 'b2', 'b10'])
    await header('name').trigger('click')
    expect(order()).toEqual(['a', 'b2', 'b10'])
    expect(header('name').attributes('title')).toBe('Sort descending')
    await header('fileCount').trigger('click')
    expect(order()).toEqual(['b2', 'a', 'b10'])
    await wrapper.get('.analysis-row[data-path="/r/a"] .analysis-row-name').trigger('click')
    expect(wrapper.emitted('activate')).toEqual([[entries[2]]])
  })
})
