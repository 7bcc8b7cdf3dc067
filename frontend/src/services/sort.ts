import { PathService } from './path'
import type { DiskInfo } from '../types/ipc'

export const SortDirection = { ascending: 'ascending', descending: 'descending' } as const
export type SortDirection = (typeof SortDirection)[keyof typeof SortDirection]

export class DiskLookup {
  /** The disk whose mount point holds the path (the deepest one), else the fallback. */
  static findForPath<D extends Pick<DiskInfo, 'mountPoint'>>(
    disks: readonly D[],
    path: string,
    fallback: D | null = null,
  ): D | null {
    const key = PathService.comparisonKey(path)
    if (!key) return fallback
    const ordered = disks
      .map((disk, index) => ({ disk, index, length: PathService.display(disk.mountPoint).length }))
      .sort((a, b) => b.length - a.length || a.index - b.index)
    for (const { disk } of ordered) {
      if (PathService.isSameOrChildKey(key, PathService.comparisonKey(disk.mountPoint))) return disk
    }
    return fallback
  }
}
