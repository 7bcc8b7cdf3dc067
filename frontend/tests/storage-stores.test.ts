import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { resetIpcForTests } from '../src/services/ipc'
import { useAppStore } from '../src/stores/app'
import { useDuplicateFilesStore } from '../src/storage/duplicate-files-store'
import { useAnalysisStore } from '../src/storage/analysis-store'
import { useLargeFilesStore } from '../src/storage/large-files-store'
import { AnalysisCache } from '../src/storage/analysis-cache'
import { DuplicateGroupLabels, DuplicateResultPruner } from '../src/storage/duplicate-result'
import { anyTaskBusy, busyPages } from '../src/app/busy-guard'
import type { AnalysisScanResult, DuplicateFileGroup, DuplicateFileScanResult } from '../src/storage/records'
import { FakeShell, flush } from './support/fake-shell'

let shell: FakeShell
beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  shell = new FakeShell()
})
afterEach(() => {
  shell.remove()
  resetIpcForTests()
  vi.restoreAllMocks()
})

// Groups of two copies named by index; group i is worth less than group i - 1.
const groupOf = (i: number, copies = 2, name = `f${i}.bin`): DuplicateFileGroup => ({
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
const answer = (
  groups: DuplicateFileGroup[],
  returned: number,
  scanId = 7,
  roots = ['/data'],
): DuplicateFileScanResult => ({
  scanId,
  roots,
  scannedAtMs: 1,
  scannedFileCount: 99,
  skippedCount: 0,
  duplicateFileCount: returned * 2,
  totalDuplicateBytes: returned * 200,
  reclaimableBytes: returned * 100,
  totalGroupCount: returned,
  returnedGroupCount: returned,
  truncated: false,
  groups,
})
const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => groupOf(from + i))

async function scanned(result: DuplicateFileScanResult) {
  const store = useDuplicateFilesStore()
  const running = store.find(result.roots, useAppStore().settings.duplicateFileMinimumBytes)
  await flush()
  shell.settle('find_duplicate_files', true, result)
  await running
  return store
}

describe('duplicate result store', () => {
  it('takes streamed batches of its own operation in order, and only until the answer', async () => {
    const store = useDuplicateFilesStore()
    const running = store.find(['/data'], useAppStore().settings.duplicateFileMinimumBytes)
    await flush()
    const batch = (operationId: number, sequence: number, groups: DuplicateFileGroup[]) => ({
      operationId,
      sequence,
      groups,
      foundGroupCount: 9,
      foundFileCount: 18,
      foundTotalBytes: 1800,
      foundReclaimableBytes: 900,
      elapsedMs: 5,
    })
    shell.emit('duplicate-files-groups', batch(3, 1, [groupOf(0)]))
    shell.emit('duplicate-files-groups', batch(4, 2, [groupOf(1)]))
    shell.emit('duplicate-files-groups', batch(3, 1, [groupOf(2)]))
    shell.emit('duplicate-files-groups', batch(3, 2, [groupOf(0), groupOf(3)]))
    expect(store.result?.groups.map((g) => g.id)).toEqual(['g0', 'g3'])
    expect([store.resultComplete, store.result?.totalGroupCount]).toEqual([false, 9])
    shell.settle('find_duplicate_files', true, answer(range(0, 40), 41))
    await running
    shell.emit('duplicate-files-groups', batch(3, 3, [groupOf(50)]))
    expect(store.result?.groups).toHaveLength(40)
    expect([store.resultComplete, store.nextPageOffset]).toEqual([true, 40])
  })

  it.each([
    [40, 40, null],
    [40, 41, 40],
  ])('an answer of %i groups of %i returned pages from %j', async (loaded, returned, next) => {
    const store = await scanned(answer(range(0, loaded), returned))
    expect(store.nextPageOffset).toBe(next)
  })

  it('pages with the scan id, skips known hashes, and a filtered view fetches until a group of its kind arrives', async () => {
    const store = await scanned(answer(range(0, 40), 120))
    const loading = store.loadMore('video')
    await flush()
    expect(shell.calls('get_duplicate_file_groups').at(-1)?.args).toEqual({ scanId: 7, offset: 40, limit: 40 })
    shell.settle('get_duplicate_file_groups', true, {
      scanId: 7,
      offset: 40,
      nextOffset: 80,
      totalCount: 120,
      groups: [groupOf(0), ...range(40, 80)],
    })
    await flush()
    shell.settle('get_duplicate_file_groups', true, {
      scanId: 7,
      offset: 80,
      nextOffset: 120,
      totalCount: 120,
      groups: [groupOf(80, 2, 'clip.mp4'), ...range(81, 120)],
    })
    await loading
    expect(store.result?.groups).toHaveLength(120)
    expect([store.nextPageOffset, store.loadingMore]).toEqual([120, false])
  })

  it('a failed page marks the result incomplete and stops paging', async () => {
    const store = await scanned(answer(range(0, 40), 80))
    const loading = store.loadMore()
    await flush()
    shell.settle('get_duplicate_file_groups', false, { code: 'operationFailed', details: {}, retryable: false })
    await loading
    expect([store.resultComplete, store.hasMore, store.result?.groups.length]).toEqual([false, false, 40])
    expect(useAppStore().errorCode).toBe('operationFailed')
  })

  it('after a delete on a partly loaded result, the count of groups to page and the next offset skip nothing', async () => {
    const store = await scanned(answer(range(0, 40), 100))
    // g0 dissolves, g1 loses one of three copies and may move further down in the back end.
    store.result!.groups[1] = groupOf(1, 3)
    const deleting = store.deletePermanently([store.result!.groups[0].entries[0], store.result!.groups[1].entries[2]])
    await flush()
    expect(shell.calls('delete_duplicate_files_permanently')[0].args).toEqual({
      scanId: 7,
      candidates: [
        { path: '/d0/0/f0.bin', expectedBytes: 100, expectedModifiedAtMs: 1 },
        { path: '/d2/1/f1.bin', expectedBytes: 100, expectedModifiedAtMs: 1 },
      ],
    })
    shell.settle('delete_duplicate_files_permanently', true, {
      removedPaths: ['/d0/0/f0.bin', '/d2/1/f1.bin'],
      failed: [],
      releasedBytes: 200,
    })
    await deleting
    const result = store.result!
    expect(result.groups).toHaveLength(39)
    expect([result.totalGroupCount, result.returnedGroupCount]).toEqual([99, 99])
    // 40 were loaded; one left the session and one may have moved below the offset.
    expect(store.nextPageOffset).toBe(38)
    expect(store.hasMore).toBe(true)
  })

  it('a failed rescan of the same roots leaves the old result unusable for paging and deleting', async () => {
    const store = await scanned(answer(range(0, 40), 60))
    const again = store.find(['/data/'], useAppStore().settings.duplicateFileMinimumBytes)
    await flush()
    expect(store.result?.groups).toHaveLength(40)
    shell.settle('find_duplicate_files', false, {
      code: 'operationBusy',
      details: { operation: 'find_duplicate_files' },
      retryable: true,
    })
    await again
    expect([store.resultComplete, store.hasMore]).toEqual([false, false])
    expect(await store.deletePermanently([store.result!.groups[0].entries[0]])).toBeNull()
    expect(shell.calls('delete_duplicate_files_permanently')).toHaveLength(0)
  })

  it('drops an answer found under a minimum that changed meanwhile', async () => {
    const store = useDuplicateFilesStore()
    const running = store.find(['/data'], useAppStore().settings.duplicateFileMinimumBytes)
    await flush()
    useAppStore().settings.duplicateFileMinimumBytes = 1_048_576
    shell.settle('find_duplicate_files', true, answer(range(0, 3), 3))
    await running
    expect(store.result).toBeNull()
    expect(console.info).toHaveBeenCalledWith('[duplicate-files] stale_scan_result_ignored', {
      requestedMinimumBytes: 204_800,
      currentMinimumBytes: 1_048_576,
    })
  })
})

describe('duplicate pruning and labels', () => {
  it('drops a group left with one copy from the totals, last copy included, and keeps a group of three with two', () => {
    const result = answer([groupOf(0), groupOf(1, 3)], 2)
    result.duplicateFileCount = 5
    result.totalDuplicateBytes = 500
    result.reclaimableBytes = 300
    const pruned = DuplicateResultPruner.removePaths(result, new Set(['/d0/0/f0.bin', '/d0/1/f1.bin']))
    expect(pruned.groups.map((g) => [g.id, g.entries.length, g.reclaimableBytes])).toEqual([['g1', 2, 100]])
    expect([
      pruned.duplicateFileCount,
      pruned.totalDuplicateBytes,
      pruned.reclaimableBytes,
      pruned.totalGroupCount,
    ]).toEqual([2, 200, 100, 1])
  })

  it('tells groups of one name apart by folder, then parent path, then hash; folder groups keep the name', () => {
    const at = (id: string, parentPath: string, kind: 'file' | 'directory' = 'file'): DuplicateFileGroup => ({
      ...groupOf(0),
      id,
      hash: `${id}hash-long`,
      kind,
      entries: [{ name: 'a.txt', path: `${parentPath}/a.txt`, parentPath, bytes: 1, modifiedAtMs: null }],
    })
    const labels = DuplicateGroupLabels.displayLabels([
      at('1', '/x/one'),
      at('2', '/x/two'),
      at('3', '/p/same'),
      at('4', '/q/same'),
      at('5', '/r/dup'),
      at('6', '/r/dup'),
      at('7', '/x/one', 'directory'),
    ])
    expect([...labels.values()]).toEqual([
      'a.txt · one',
      'a.txt · two',
      'a.txt · /p/same',
      'a.txt · /q/same',
      'a.txt · /r/dup · 5hash-lo',
      'a.txt · /r/dup · 6hash-lo',
      'a.txt',
    ])
  })
})

const analysed = (
  root: string,
  entries: [string, number, number, boolean][],
  totalBytes: number,
): AnalysisScanResult => ({
  scanId: 1,
  root,
  scannedAtMs: 1,
  totalBytes,
  skippedCount: 0,
  entries: entries.map(([name, bytes, fileCount, isDirectory]) => ({
    name,
    path: `${root}/${name}`,
    bytes,
    fileCount,
    isDirectory,
  })),
})

describe('analysis cache and store', () => {
  it('after a delete drops results at or below the removed item and lowers every cached ancestor, never below 0', () => {
    let cache = new Map<string, AnalysisScanResult>()
    for (const result of [
      analysed(
        '/d',
        [
          ['a', 100, 10, true],
          ['b', 5, 1, false],
        ],
        105,
      ),
      analysed(
        '/d/a',
        [
          ['x', 60, 4, true],
          ['y', 40, 6, false],
        ],
        100,
      ),
      analysed('/d/a/x', [['z', 60, 4, false]], 60),
      analysed('/d/a\\x', [['q', 3, 1, false]], 3),
    ])
      cache = AnalysisCache.store(cache, [], result).cache
    const next = AnalysisCache.syncAfterDelete(cache, '/d/a/x', 70, 4)
    expect([...next.keys()]).toEqual(['/d', '/d/a', '/d/a\\x'])
    expect(next.get('/d')?.entries.map((e) => [e.name, e.bytes, e.fileCount])).toEqual([
      ['a', 30, 6],
      ['b', 5, 1],
    ])
    expect(next.get('/d')?.totalBytes).toBe(35)
    expect(next.get('/d/a')?.entries.map((e) => e.name)).toEqual(['y'])
    expect(next.get('/d/a')?.totalBytes).toBe(30)
    expect(next.get('/d/a\\x')?.totalBytes).toBe(3)
  })

  it('evicts the least recently used of 81 roots; a hit renews its place and sends nothing', async () => {
    let state = { cache: new Map<string, AnalysisScanResult>(), order: [] as string[] }
    for (let i = 0; i < 80; i += 1) state = AnalysisCache.store(state.cache, state.order, analysed(`/r${i}`, [], 0))
    state.order = AnalysisCache.touch(state.order, '/r0')
    state = AnalysisCache.store(state.cache, state.order, analysed('/r80', [], 0))
    expect([state.cache.has('/r0'), state.cache.has('/r1'), state.cache.size]).toEqual([true, false, 80])

    const store = useAnalysisStore()
    store.cache = state.cache
    store.cacheOrder = state.order
    await store.analyze('/r5/', false, true)
    expect(store.result?.root).toBe('/r5')
    expect([store.homePath, store.cacheOrder.at(-1)]).toEqual(['/r5', '/r5'])
    expect(shell.calls('analyze_path')).toHaveLength(0)
  })

  it('again on the home root drops every cached result at or below it and sends refresh', async () => {
    const store = useAnalysisStore()
    for (const root of ['/d', '/d/a', '/e']) {
      const stored = AnalysisCache.store(store.cache, store.cacheOrder, analysed(root, [], 0))
      store.cache = stored.cache
      store.cacheOrder = stored.order
    }
    const running = store.analyze('/d', true, false)
    await flush()
    expect([...store.cache.keys()]).toEqual(['/e'])
    expect(shell.calls('analyze_path')[0].args).toEqual({ path: '/d', refresh: true })
    shell.settle('analyze_path', true, analysed('/d', [], 0))
    await running
    expect(store.cacheOrder).toEqual(['/e', '/d'])
  })
})

describe('busy guard', () => {
  it('every storage store counts while it works, and the busy page follows it', async () => {
    const releases = [
      useAnalysisStore().registerTasks(),
      useLargeFilesStore().registerTasks(),
      useDuplicateFilesStore().registerTasks(),
    ]
    try {
      expect([anyTaskBusy.value, busyPages.value]).toEqual([false, []])
      const large = useLargeFilesStore()
      const running = large.find('/data', useAppStore().settings.largeFileMinimumBytes)
      expect([anyTaskBusy.value, busyPages.value]).toEqual([true, ['large-files']])
      await flush()
      shell.settle('find_large_files', false, { code: 'operationCancelled', details: {}, retryable: false })
      await running
      useAnalysisStore().deleting = true
      expect([anyTaskBusy.value, busyPages.value]).toEqual([true, ['analysis']])
      useAnalysisStore().deleting = false
      useDuplicateFilesStore().loading = true
      expect(busyPages.value).toEqual(['duplicate-files'])
    } finally {
      for (const release of releases) release()
    }
  })
})
