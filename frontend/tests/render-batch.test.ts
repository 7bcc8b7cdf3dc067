import { describe, expect, it } from 'vitest'
import { RenderBatch } from '../src/components/render-batch'

describe('render batches', () => {
  it.each([
    [30, 100, 80, 100],
    [0, 100, 80, 80],
    [120, 100, 0, 100],
    [-5, -1, 10, 0],
    [40, 100, -3, 40],
    [40, 100, 40, 80],
  ])('next visible count from %d of %d by %d is %d', (current, total, step, next) => {
    expect(RenderBatch.nextVisibleCount(current, total, step)).toBe(next)
  })

  it('remaining counts, also across pages still to be fetched', () => {
    expect(RenderBatch.remainingCount(10, 25)).toBe(0)
    expect(RenderBatch.remainingCount(100, 40)).toBe(60)
    expect(RenderBatch.remainingCount(100, -4)).toBe(100)
    expect(RenderBatch.remainingCountAcrossPages(40, 40, 120)).toBe(120)
    expect(RenderBatch.remainingCountAcrossPages(100, 40, -2)).toBe(60)
  })

  it('steps through a list until everything is shown', () => {
    const items = Array.from({ length: 170 }, (_, i) => i)
    let count = 80
    const seen: number[] = []
    while (RenderBatch.remainingCount(items.length, count) > 0) {
      seen.push(RenderBatch.visibleItems(items, count).length)
      count = RenderBatch.nextVisibleCount(count, items.length, 80)
    }
    seen.push(RenderBatch.visibleItems(items, count).length)
    expect(seen).toEqual([80, 160, 170])
    expect(RenderBatch.visibleItems(items, -1)).toEqual([])
  })
})
