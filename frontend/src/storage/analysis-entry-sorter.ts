import { SortDirection } from '../services/sort'
import type { AnalysisEntry } from './records'

export const AnalysisSortKey = { name: 'name', bytes: 'bytes', fileCount: 'fileCount' } as const
export type AnalysisSortKey = (typeof AnalysisSortKey)[keyof typeof AnalysisSortKey]

const collator = new Intl.Collator(undefined, { numeric: true })

export class AnalysisEntrySorter {
  /** Ascending order of two entries by the key. */
  static compare(a: AnalysisEntry, b: AnalysisEntry, key: AnalysisSortKey): number {
    if (key === AnalysisSortKey.name) return collator.compare(a.name, b.name)
    if (key === AnalysisSortKey.fileCount) return a.fileCount - b.fileCount
    return a.bytes - b.bytes
  }

  /** A sorted copy; equal entries keep the order given in both directions. */
  static sort(entries: readonly AnalysisEntry[], key: AnalysisSortKey, direction: SortDirection): AnalysisEntry[] {
    const sign = direction === SortDirection.descending ? -1 : 1
    return [...entries].sort((a, b) => sign * AnalysisEntrySorter.compare(a, b, key))
  }

  /** The direction a click on a header gives: the active key flips, another starts at its own default. */
  static nextSort(
    current: { key: AnalysisSortKey; direction: SortDirection },
    key: AnalysisSortKey,
  ): { key: AnalysisSortKey; direction: SortDirection } {
    if (current.key === key)
      return {
        key,
        direction: current.direction === SortDirection.ascending ? SortDirection.descending : SortDirection.ascending,
      }
    return { key, direction: key === AnalysisSortKey.name ? SortDirection.ascending : SortDirection.descending }
  }
}
