import type { AnalysisEntry } from './records'

// Lays a folder's entries out as rectangles whose areas follow their sizes.
// The box is 100 by 100 (percent of the treemap's width and height); it is cut
// in two again and again, across its longer side, where the bytes halve best.

export type TreemapTileKind = 'entry' | 'remainder'

export interface TreemapTile {
  kind: TreemapTileKind
  entry: AnalysisEntry | null
  bytes: number
  /** Remainder only: how many entries it stands for. */
  entryCount: number
  left: number
  top: number
  width: number
  height: number
}

export interface TreemapRect {
  left: number
  top: number
  width: number
  height: number
}

export const DEFAULT_MINIMUM_VISIBLE_SHARE = 0.0075
export const TreemapArea = { prominent: 1800, compact: 650, tiny: 240 } as const

type Unplaced = Omit<TreemapTile, keyof TreemapRect>

function bySizeDescending<T extends { bytes: number }>(items: readonly T[]): T[] {
  // Array.prototype.sort is stable, so equal sizes keep their given order.
  return [...items].sort((a, b) => b.bytes - a.bytes)
}

export class TreemapLayout {
  static layout(entries: readonly AnalysisEntry[], options: { minimumVisibleShare?: number } = {}): TreemapTile[] {
    const sized = bySizeDescending(entries.filter((entry) => entry.bytes > 0))
    if (sized.length === 0) return []
    const total = sized.reduce((sum, entry) => sum + entry.bytes, 0)
    const threshold = Math.min(1, Math.max(0, options.minimumVisibleShare ?? DEFAULT_MINIMUM_VISIBLE_SHARE))
    let visible = sized.length
    while (visible > 1 && sized[visible - 1].bytes / total < threshold) visible -= 1
    const tiles: Unplaced[] = sized
      .slice(0, visible)
      .map((entry) => ({ kind: 'entry', entry, bytes: entry.bytes, entryCount: 1 }))
    const rest = sized.slice(visible)
    if (rest.length > 0) {
      tiles.push({
        kind: 'remainder',
        entry: null,
        bytes: rest.reduce((sum, entry) => sum + entry.bytes, 0),
        entryCount: rest.length,
      })
    }
    return TreemapLayout.partition(bySizeDescending(tiles), { left: 0, top: 0, width: 100, height: 100 })
  }

  static partition(tiles: readonly Unplaced[], rect: TreemapRect): TreemapTile[] {
    const out: TreemapTile[] = []
    TreemapLayout.place(tiles, 0, tiles.length, rect, out)
    return out
  }

  /** The index at which the ordered list is cut: the first cut closest to half the bytes. */
  static findBalancedSplit(tiles: readonly { bytes: number }[], total: number): number {
    return TreemapLayout.split(tiles, 0, tiles.length, total)
  }

  private static split(tiles: readonly { bytes: number }[], from: number, to: number, total: number): number {
    const half = total / 2
    let running = 0
    let best = from + 1
    let bestDistance = Infinity
    for (let cut = from + 1; cut < to; cut += 1) {
      running += tiles[cut - 1].bytes
      const distance = Math.abs(running - half)
      if (distance < bestDistance) {
        bestDistance = distance
        best = cut
      }
    }
    return best - from
  }

  // Works on index ranges of one list, so a folder of many entries is laid
  // out without copying the list at every level.
  private static place(
    tiles: readonly Unplaced[],
    from: number,
    to: number,
    rect: TreemapRect,
    out: TreemapTile[],
  ): void {
    const count = to - from
    if (count <= 0) return
    if (count === 1) {
      out.push({ ...tiles[from], ...rect })
      return
    }
    let total = 0
    for (let i = from; i < to; i += 1) total += tiles[i].bytes
    const cut = from + TreemapLayout.split(tiles, from, to, total)
    let first = 0
    for (let i = from; i < cut; i += 1) first += tiles[i].bytes
    const share = total === 0 ? 0.5 : first / total
    if (rect.width >= rect.height) {
      const width = rect.width * share
      TreemapLayout.place(tiles, from, cut, { left: rect.left, top: rect.top, width, height: rect.height }, out)
      TreemapLayout.place(
        tiles,
        cut,
        to,
        { left: rect.left + width, top: rect.top, width: rect.width - width, height: rect.height },
        out,
      )
    } else {
      const height = rect.height * share
      TreemapLayout.place(tiles, from, cut, { left: rect.left, top: rect.top, width: rect.width, height }, out)
      TreemapLayout.place(
        tiles,
        cut,
        to,
        { left: rect.left, top: rect.top + height, width: rect.width, height: rect.height - height },
        out,
      )
    }
  }
}

/** Style classes of a tile by its area (out of 10,000). */
export function treemapTileClasses(tile: TreemapTile): string[] {
  const area = tile.width * tile.height
  const classes: string[] = []
  if (tile.kind === 'entry' && area >= TreemapArea.prominent) classes.push('prominent')
  if (area < TreemapArea.compact) classes.push('compact')
  if (area < TreemapArea.tiny) classes.push('tiny')
  if (tile.kind === 'remainder') classes.push('remainder')
  return classes
}

/** Where the pointer tooltip opens for a pointer at (x, y) in a window of width by height. */
export function treemapTooltipPlacement(
  x: number,
  y: number,
  width: number,
  height: number,
): Record<'left' | 'right' | 'top' | 'bottom', string | undefined> {
  const gap = 14
  return {
    left: x > width / 2 ? undefined : `${x + gap}px`,
    right: x > width / 2 ? `${width - (x - gap)}px` : undefined,
    top: y > height / 2 ? undefined : `${y + gap}px`,
    bottom: y > height / 2 ? `${height - (y - gap)}px` : undefined,
  }
}
