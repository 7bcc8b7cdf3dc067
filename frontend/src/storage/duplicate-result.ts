import { PathService } from '../services/path'
import { FileCategory, FileCategoryService } from './file-category'
import type { DuplicateFileGroup, DuplicateFileScanResult } from './records'

export interface PruneOutcome {
  result: DuplicateFileScanResult
  /** Loaded groups that kept two or more copies but lost some. */
  shrunkCount: number
  /** Loaded groups left with fewer than two copies. */
  dissolvedCount: number
}

// Brings a result up to date after a delete without asking the back end.
export class DuplicateResultPruner {
  static removePaths(result: DuplicateFileScanResult, removed: ReadonlySet<string>): DuplicateFileScanResult {
    return DuplicateResultPruner.prune(result, removed).result
  }

  static prune(result: DuplicateFileScanResult, removed: ReadonlySet<string>): PruneOutcome {
    let removedFiles = 0
    let removedBytes = 0
    let removedReclaimable = 0
    let dissolved = 0
    let shrunk = 0
    const groups: DuplicateFileGroup[] = []
    for (const group of result.groups) {
      const remaining = group.entries.filter((entry) => !removed.has(entry.path))
      const survives = remaining.length >= 2
      const entries = group.entries.length
      removedFiles += entries * group.fileCountPerEntry - (survives ? remaining.length * group.fileCountPerEntry : 0)
      removedBytes += group.bytesPerFile * entries - (survives ? group.bytesPerFile * remaining.length : 0)
      removedReclaimable += group.reclaimableBytes - (survives ? group.bytesPerFile * (remaining.length - 1) : 0)
      if (!survives) {
        dissolved += 1
        continue
      }
      if (remaining.length === entries) {
        groups.push(group)
        continue
      }
      shrunk += 1
      groups.push({ ...group, entries: remaining, reclaimableBytes: group.bytesPerFile * (remaining.length - 1) })
    }
    const totalGroupCount = Math.max(0, result.totalGroupCount - dissolved)
    return {
      result: {
        ...result,
        groups,
        duplicateFileCount: Math.max(0, result.duplicateFileCount - removedFiles),
        totalDuplicateBytes: Math.max(0, result.totalDuplicateBytes - removedBytes),
        reclaimableBytes: Math.max(0, result.reclaimableBytes - removedReclaimable),
        totalGroupCount,
        // The back end's session keeps the groups not loaded yet; only the
        // dissolved ones leave it, so the count of groups still to page
        // through stays right on a partly loaded result.
        returnedGroupCount: Math.max(0, result.returnedGroupCount - dissolved),
        truncated: groups.length < totalGroupCount,
      },
      shrunkCount: shrunk,
      dissolvedCount: dissolved,
    }
  }
}

const SEPARATOR = ' \u00b7 '

export class DuplicateGroupLabels {
  static category(group: DuplicateFileGroup): FileCategory {
    if (group.kind === 'directory') return FileCategory.other
    return FileCategoryService.category(group.entries[0]?.name ?? '')
  }

  static representedFileCount(group: DuplicateFileGroup): number {
    return group.entries.length * group.fileCountPerEntry
  }

  static countBy<T>(items: readonly T[], key: (item: T) => string): Map<string, number> {
    const counts = new Map<string, number>()
    for (const item of items) counts.set(key(item), (counts.get(key(item)) ?? 0) + 1)
    return counts
  }

  static displayLabels(groups: readonly DuplicateFileGroup[]): Map<string, string> {
    const labels = new Map<string, string>()
    const files = groups.filter((group) => group.kind !== 'directory')
    for (const group of groups) labels.set(group.id, group.entries[0]?.name ?? '')
    const refine = (step: (group: DuplicateFileGroup, label: string) => string) => {
      const counts = DuplicateGroupLabels.countBy(files, (group) => labels.get(group.id) ?? '')
      for (const group of files) {
        const label = labels.get(group.id) ?? ''
        if ((counts.get(label) ?? 0) >= 2) labels.set(group.id, step(group, label))
      }
    }
    refine((group, label) => {
      const first = group.entries[0]
      const folder = first ? PathService.fileName(first.parentPath) : ''
      return !folder || folder === label ? label : `${label}${SEPARATOR}${folder}`
    })
    refine((group) => {
      const first = group.entries[0]
      return `${first?.name ?? ''}${SEPARATOR}${PathService.display(first?.parentPath ?? '')}`
    })
    refine((group, label) => `${label}${SEPARATOR}${group.hash.slice(0, 8)}`)
    return labels
  }
}
