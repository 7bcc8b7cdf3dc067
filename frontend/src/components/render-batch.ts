// Incremental rendering of long lists: pages mount a visible count of rows and
// add one step at a time. Negative counts count as 0.

const clampCount = (value: number): number => Math.max(0, Math.trunc(value) || 0)

export const RenderBatch = {
  visibleItems<T>(items: readonly T[], visibleCount: number): T[] {
    return items.slice(0, clampCount(visibleCount))
  },

  remainingCount(total: number, visibleCount: number): number {
    return Math.max(0, clampCount(total) - clampCount(visibleCount))
  },

  remainingCountAcrossPages(loadedTotal: number, visibleCount: number, notYetLoaded: number): number {
    return RenderBatch.remainingCount(loadedTotal, visibleCount) + clampCount(notYetLoaded)
  },

  nextVisibleCount(current: number, total: number, step: number): number {
    const limit = clampCount(total)
    if (!(step > 0)) return Math.min(limit, clampCount(current))
    return Math.min(limit, clampCount(current) + Math.trunc(step))
  },
}
