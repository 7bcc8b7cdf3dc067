import { describe, expect, it } from 'vitest'
import { TreemapLayout, treemapTileClasses, type TreemapTile } from '../src/storage/treemap-layout'
import { DuplicateKeeper } from '../src/storage/duplicate-keeper'
import type { AnalysisEntry, DuplicateFileEntry, DuplicateFileGroup } from '../src/storage/records'

const entry = (name: string, bytes: number): AnalysisEntry => ({
  name,
  path: `/data/${name}`,
  bytes,
  fileCount: 1,
  isDirectory: false,
})
const entries = (...sizes: number[]) => sizes.map((bytes, i) => entry(`e${i}`, bytes))
const area = (tile: TreemapTile) => tile.width * tile.height
const rounded = (tile: TreemapTile) =>
  [tile.left, tile.top, tile.width, tile.height].map((v) => Math.round(v * 1e4) / 1e4)

describe('treemap layout', () => {
  it('lays out the worked example: a vertical cut, then a horizontal one in the tall strip', () => {
    const tiles = TreemapLayout.layout(entries(10, 60, 30))
    expect(tiles.map((t) => t.bytes)).toEqual([60, 30, 10])
    expect(tiles.map(rounded)).toEqual([
      [0, 0, 60, 100],
      [60, 0, 40, 75],
      [60, 75, 40, 25],
    ])
  })

  it('cuts at the first of two equally balanced positions', () => {
    expect(TreemapLayout.findBalancedSplit(entries(5, 4, 3, 2), 14)).toBe(1)
    const [first] = TreemapLayout.layout(entries(5, 4, 3, 2))
    expect(first.width).toBeCloseTo((5 / 14) * 100, 4)
  })

  it.each([
    ['one entry', [7], 1, 0],
    ['nothing above zero bytes', [0, 0], 0, 0],
    ['an entry exactly at 0.75 % stays', [9925, 75], 2, 0],
    ['an entry just below 0.75 % folds, alone, into a remainder', [9926, 74], 1, 1],
    ['200 equal entries: 199 fold', Array.from({ length: 200 }, () => 5), 1, 199],
  ])('%s', (_, sizes, visible, folded) => {
    const tiles = TreemapLayout.layout(entries(...sizes))
    expect(tiles.filter((t) => t.kind === 'entry')).toHaveLength(visible)
    const remainder = tiles.filter((t) => t.kind === 'remainder')
    expect(remainder.map((t) => t.entryCount)).toEqual(folded ? [folded] : [])
  })

  it('puts the larger remainder first and the one visible entry last', () => {
    const tiles = TreemapLayout.layout(entries(...Array.from({ length: 200 }, () => 5)))
    expect(tiles.map((t) => t.kind)).toEqual(['remainder', 'entry'])
    expect(rounded(tiles[0])).toEqual([0, 0, 99.5, 100])
    expect(tiles[1].entry?.name).toBe('e0')
  })

  it('keeps the given order for equal sizes, the remainder after an entry of its size', () => {
    const tiles = TreemapLayout.layout(
      [entry('b', 50), entry('a', 50), ...entries(...Array.from({ length: 12 }, () => 0.5))],
      { minimumVisibleShare: 0.01 },
    )
    expect(tiles.map((t) => t.entry?.name ?? 'rest')).toEqual(['b', 'a', 'rest'])
  })

  it('gives every tile an area proportional to its bytes, inside the box, covering it', () => {
    // Deterministic, very uneven sizes with a long tail.
    const sizes = Array.from({ length: 400 }, (_, i) => Math.floor(1e9 / (i + 1) ** 1.4) + (i % 7))
    const tiles = TreemapLayout.layout(entries(...sizes))
    const total = tiles.reduce((sum, t) => sum + t.bytes, 0)
    for (const tile of tiles) {
      expect(area(tile)).toBeCloseTo((tile.bytes / total) * 10_000, 6)
      expect(tile.left).toBeGreaterThanOrEqual(-1e-9)
      expect(tile.top).toBeGreaterThanOrEqual(-1e-9)
      expect(tile.left + tile.width).toBeLessThanOrEqual(100 + 1e-9)
      expect(tile.top + tile.height).toBeLessThanOrEqual(100 + 1e-9)
    }
    expect(tiles.reduce((sum, t) => sum + area(t), 0)).toBeCloseTo(10_000, 6)
  })

  it('cuts a square or wide box side by side and a tall one top and bottom', () => {
    const tiles = [
      { kind: 'entry' as const, entry: null, bytes: 1, entryCount: 1 },
      { kind: 'entry' as const, entry: null, bytes: 1, entryCount: 1 },
    ]
    const wide = TreemapLayout.partition(tiles, { left: 0, top: 0, width: 50, height: 50 })
    expect(wide.map((t) => [t.left, t.top])).toEqual([
      [0, 0],
      [25, 0],
    ])
    const tall = TreemapLayout.partition(tiles, { left: 0, top: 0, width: 40, height: 50 })
    expect(tall.map((t) => [t.left, t.top])).toEqual([
      [0, 0],
      [0, 25],
    ])
  })

  it.each([
    [{ kind: 'entry', width: 100, height: 18 }, ['prominent']],
    [{ kind: 'entry', width: 10, height: 64.9 }, ['compact']],
    [{ kind: 'entry', width: 10, height: 23.99 }, ['compact', 'tiny']],
    [{ kind: 'remainder', width: 100, height: 100 }, ['remainder']],
    [{ kind: 'remainder', width: 1, height: 1 }, ['compact', 'tiny', 'remainder']],
  ])('area classes of %j', (tile, classes) => {
    expect(treemapTileClasses(tile as TreemapTile)).toEqual(classes)
  })

  it('lays out 10,000 children (time reported, not asserted)', () => {
    const many = entries(...Array.from({ length: 10_000 }, (_, i) => ((i * 7919) % 10_007) + 1))
    TreemapLayout.layout(many)
    const start = performance.now()
    const runs = 20
    for (let i = 0; i < runs; i += 1) TreemapLayout.layout(many)
    const each = (performance.now() - start) / runs
    console.log(`treemap layout of 10,000 children: ${each.toFixed(2)} ms`)
    expect(TreemapLayout.layout(many).length).toBeGreaterThan(0)
  })
})

const copy = (path: string, modifiedAtMs: number | null = null): DuplicateFileEntry => {
  const name = path.slice(path.lastIndexOf('/') + 1)
  return { name, path, parentPath: path.slice(0, path.lastIndexOf('/')), bytes: 10, modifiedAtMs }
}
const group = (...entries: DuplicateFileEntry[]): DuplicateFileGroup => ({
  id: entries[0].path,
  hash: entries[0].path,
  kind: 'file',
  bytesPerFile: 10,
  fileCountPerEntry: 1,
  reclaimableBytes: 10 * (entries.length - 1),
  entries,
})

describe('keeper rules', () => {
  it.each([
    ['shortestPath', [copy('/a/long/x.bin', 1), copy('/a/x.bin', 9)], '/a/x.bin'],
    ['shortestPath: equal length, earlier time', [copy('/b/x.bin', 9), copy('/a/x.bin', 5)], '/a/x.bin'],
    ['shortestPath: equal length and time, collation', [copy('/b/x.bin', 5), copy('/a/x.bin', 5)], '/a/x.bin'],
    ['shortestPath: digit runs compare by value', [copy('/d10/x.bin'), copy('/d2/x.bin0')], '/d2/x.bin0'],
    ['shortestName', [copy('/a/long/ab.bin'), copy('/a/abc.bin')], '/a/long/ab.bin'],
    ['shortestName: equal length, name collation', [copy('/a/bb.bin'), copy('/zzz/aa.bin')], '/zzz/aa.bin'],
    [
      'oldestModified: the older dated copy, never the undated',
      [copy('/x', null), copy('/long/y', 20), copy('/long/z', 10)],
      '/long/z',
    ],
    ['oldestModified: all undated, the shortest path', [copy('/long/y'), copy('/y')], '/y'],
    ['newestModified', [copy('/a', 10), copy('/long/b', 30), copy('/c', null)], '/long/b'],
    ['an unknown word counts as shortestPath', [copy('/long/a'), copy('/b')], '/b'],
  ])('%s', (title, list, keeper) => {
    const rule = title.split(':')[0].startsWith('an unknown') ? 'largest' : title.split(':')[0]
    expect(DuplicateKeeper.keeper(list, rule)?.path).toBe(keeper)
  })

  it('the first of equal copies is the keeper', () => {
    expect(
      DuplicateKeeper.keeper(
        [copy('/a/x', 1), copy('/b/x', 1)].map((e, i) => ({ ...e, path: '/same' + i })),
        'shortestPath',
      )?.path,
    ).toBe('/same0')
  })

  it('never lets the last unselected copy be ticked', () => {
    const g = group(copy('/a/1'), copy('/a/2'), copy('/a/3'))
    let selected = DuplicateKeeper.updateEntrySelection([], g.entries[0], g, true)
    selected = DuplicateKeeper.updateEntrySelection(selected, g.entries[2], g, true)
    expect(selected).toEqual(['/a/1', '/a/3'])
    expect(DuplicateKeeper.isLastUnselected(new Set(selected), g.entries[1], g)).toBe(true)
    expect(DuplicateKeeper.updateEntrySelection(selected, g.entries[1], g, true)).toEqual(selected)
    expect(DuplicateKeeper.updateEntrySelection(selected, g.entries[0], g, false)).toEqual(['/a/3'])
  })

  it('a group press unticks a hand-ticked keeper, ticks the rest, and a second press clears the group', () => {
    const g = group(copy('/k'), copy('/long/a'), copy('/long/b'))
    const other = '/elsewhere'
    const first = DuplicateKeeper.toggleGroupCopies([other, '/k'], g, 'shortestPath')
    expect(first).toEqual([other, '/long/a', '/long/b'])
    expect(DuplicateKeeper.isGroupApplied(new Set(first), g, 'shortestPath')).toBe(true)
    expect(DuplicateKeeper.toggleGroupCopies(first, g, 'shortestPath')).toEqual([other])
  })

  it('suggests every copy but the keeper, also beyond the first shown entries', () => {
    const big = group(
      ...Array.from({ length: 90 }, (_, i) => copy(`/p/${String(i).padStart(3, '0')}/long/x`)),
      copy('/k'),
    )
    const suggestion = DuplicateKeeper.suggestedPaths([big, group(copy('/m/a'), copy('/b'))], 'shortestPath')
    expect(suggestion).toHaveLength(91)
    expect(suggestion).not.toContain('/k')
    expect(suggestion).not.toContain('/b')
  })
})
