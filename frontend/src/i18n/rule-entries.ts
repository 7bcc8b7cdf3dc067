type Entry = { name: string; description: string; impact: string }

/** Turns rule texts grouped by id prefix into entries keyed by whole rule id ("system.user-temp"). */
export function ruleEntries(groups: Record<string, Record<string, Entry>>): Record<string, Entry> {
  const entries: Record<string, Entry> = {}
  for (const [prefix, rules] of Object.entries(groups)) {
    for (const [id, entry] of Object.entries(rules)) entries[`${prefix}.${id}`] = entry
  }
  return entries
}
