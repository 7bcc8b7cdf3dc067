import { computed, reactive } from 'vue'
import type { PageId } from './navigation'

// Disk tasks in flight, by the page that runs them. Each feature store registers
// a getter for its own running state; the shell reads them to mark the sidebar
// and to refuse a second disk task while one runs.

export interface TaskSource {
  page: PageId
  /** True while a disk task of this source runs; counts for the guard. */
  busy: () => boolean
  /** Whether the page is shown busy without blocking others (history loading). */
  blocksOthers?: boolean
}

const sources = reactive(new Map<string, TaskSource>())

/** Registers (or replaces) a task source; answers its release. */
export function registerTaskSource(id: string, source: TaskSource): () => void {
  sources.set(id, source)
  return () => {
    if (sources.get(id) === source) sources.delete(id)
  }
}

const BUSY_ORDER: readonly PageId[] = [
  'cleanup',
  'analysis',
  'large-files',
  'duplicate-files',
  'application-uninstall',
  'history',
]

/** The pages with a running task, in a fixed page order. */
export const busyPages = computed<PageId[]>(() => {
  const running = new Set<PageId>()
  for (const source of sources.values()) if (source.busy()) running.add(source.page)
  return BUSY_ORDER.filter((page) => running.has(page))
})

export const anyTaskBusy = computed(() =>
  [...sources.values()].some((source) => source.blocksOthers !== false && source.busy()),
)
