import { SortDirection } from '../services/sort'
import type { LargeFileEntry } from './records'

export const LargeFileSortKey = { name: 'name', bytes: 'bytes', modified: 'modified' } as const
export type LargeFileSortKey = (typeof LargeFileSortKey)[keyof typeof LargeFileSortKey]

// Names sort by the web view's own locale with digit runs compared by value.
const collator = new Intl.Collator(undefined, { numeric: true })

function compare(a: LargeFileEntry, b: LargeFileEntry, key: LargeFileSortKey): number {
  if (key === LargeFileSortKey.name) return collator.compare(a.name, b.name)
  if (key === LargeFileSortKey.modified) return (a.modifiedAtMs ?? 0) - (b.modifiedAtMs ?? 0)
  return a.bytes - b.bytes
}

export class LargeFileSorter {
  /** A sorted copy; the sort is stable in both directions. */
  static sorted(entries: readonly LargeFileEntry[], key: LargeFileSortKey, direction: SortDirection): LargeFileEntry[] {
    const sign = direction === SortDirection.descending ? -1 : 1
    return [...entries].sort((a, b) => sign * compare(a, b, key))
  }

  static selectedEntries(entries: readonly LargeFileEntry[], selectedPaths: readonly string[]): LargeFileEntry[] {
    const selected = new Set(selectedPaths)
    return entries.filter((entry) => selected.has(entry.path))
  }

  static selectionState(
    entries: readonly LargeFileEntry[],
    selected: ReadonlySet<string>,
  ): { checked: boolean; indeterminate: boolean } {
    const count = entries.reduce((sum, entry) => sum + (selected.has(entry.path) ? 1 : 0), 0)
    return {
      checked: entries.length > 0 && count === entries.length,
      indeterminate: count > 0 && count < entries.length,
    }
  }

  /** Old paths keep their order; newly selected ones follow in the order given. */
  static updateSelection(selectedPaths: readonly string[], paths: readonly string[], selected: boolean): string[] {
    const set = new Set(selectedPaths)
    for (const path of paths) {
      if (selected) set.add(path)
      else set.delete(path)
    }
    return [...set]
  }
}
