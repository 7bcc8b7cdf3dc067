import type { DuplicateKeeperRule } from '../settings/duplicate-file'
import type { DuplicateFileEntry, DuplicateFileGroup } from './records'

// Which copy of a duplicate group selection by rule leaves alone, and the
// selection operations that never leave a group without an unselected copy.

const collator = new Intl.Collator(undefined, { numeric: true })
const collate = (a: string, b: string) => collator.compare(a, b)

export class DuplicateKeeper {
  static compareModifiedTime(a: DuplicateFileEntry, b: DuplicateFileEntry, newestFirst: boolean): number {
    if (a.modifiedAtMs === null && b.modifiedAtMs === null) return 0
    if (a.modifiedAtMs === null) return 1
    if (b.modifiedAtMs === null) return -1
    return newestFirst ? b.modifiedAtMs - a.modifiedAtMs : a.modifiedAtMs - b.modifiedAtMs
  }

  static compareShortestPath(a: DuplicateFileEntry, b: DuplicateFileEntry): number {
    return a.path.length - b.path.length || collate(a.path, b.path)
  }

  static compare(a: DuplicateFileEntry, b: DuplicateFileEntry, rule: DuplicateKeeperRule | string): number {
    switch (rule) {
      case 'shortestName':
        return a.name.length - b.name.length || collate(a.name, b.name) || DuplicateKeeper.compareShortestPath(a, b)
      case 'oldestModified':
        return DuplicateKeeper.compareModifiedTime(a, b, false) || DuplicateKeeper.compareShortestPath(a, b)
      case 'newestModified':
        return DuplicateKeeper.compareModifiedTime(a, b, true) || DuplicateKeeper.compareShortestPath(a, b)
      default:
        return (
          a.path.length - b.path.length || DuplicateKeeper.compareModifiedTime(a, b, false) || collate(a.path, b.path)
        )
    }
  }

  static keeper(entries: readonly DuplicateFileEntry[], rule: DuplicateKeeperRule | string): DuplicateFileEntry | null {
    let best: DuplicateFileEntry | null = null
    // The first of the least entries: a stable choice without sorting a copy.
    for (const entry of entries) if (best === null || DuplicateKeeper.compare(entry, best, rule) < 0) best = entry
    return best
  }

  static suggestedPaths(groups: readonly DuplicateFileGroup[], rule: DuplicateKeeperRule | string): string[] {
    const out: string[] = []
    for (const group of groups) {
      const keeper = DuplicateKeeper.keeper(group.entries, rule)
      for (const entry of group.entries) if (entry !== keeper) out.push(entry.path)
    }
    return out
  }

  static selectedEntries(
    groups: readonly DuplicateFileGroup[],
    selectedPaths: readonly string[],
  ): DuplicateFileEntry[] {
    const selected = new Set(selectedPaths)
    return groups.flatMap((group) => group.entries.filter((entry) => selected.has(entry.path)))
  }

  /** True when the entry is the only unselected entry of its group, so it may not be ticked. */
  static isLastUnselected(
    selectedPaths: ReadonlySet<string>,
    entry: DuplicateFileEntry,
    group: DuplicateFileGroup,
  ): boolean {
    return (
      !selectedPaths.has(entry.path) &&
      group.entries.every((other) => other.path === entry.path || selectedPaths.has(other.path))
    )
  }

  static updateEntrySelection(
    selectedPaths: readonly string[],
    entry: DuplicateFileEntry,
    group: DuplicateFileGroup,
    selected: boolean,
  ): string[] {
    const set = new Set(selectedPaths)
    if (selected) {
      const anotherUnselected = group.entries.some((other) => other.path !== entry.path && !set.has(other.path))
      if (!anotherUnselected) return [...selectedPaths]
      set.add(entry.path)
    } else {
      set.delete(entry.path)
    }
    return [...set]
  }

  static selectGroupCopies(
    selectedPaths: readonly string[],
    group: DuplicateFileGroup,
    rule: DuplicateKeeperRule | string,
  ): string[] {
    const set = new Set(selectedPaths)
    const keeper = DuplicateKeeper.keeper(group.entries, rule)
    for (const entry of group.entries) {
      if (entry === keeper) set.delete(entry.path)
      else set.add(entry.path)
    }
    return [...set]
  }

  static isGroupApplied(
    selectedPaths: ReadonlySet<string>,
    group: DuplicateFileGroup,
    rule: DuplicateKeeperRule | string,
  ): boolean {
    const keeper = DuplicateKeeper.keeper(group.entries, rule)
    return group.entries.every((entry) => selectedPaths.has(entry.path) === (entry !== keeper))
  }

  static toggleGroupCopies(
    selectedPaths: readonly string[],
    group: DuplicateFileGroup,
    rule: DuplicateKeeperRule | string,
  ): string[] {
    if (!DuplicateKeeper.isGroupApplied(new Set(selectedPaths), group, rule))
      return DuplicateKeeper.selectGroupCopies(selectedPaths, group, rule)
    const inGroup = new Set(group.entries.map((entry) => entry.path))
    return selectedPaths.filter((path) => !inGroup.has(path))
  }
}
