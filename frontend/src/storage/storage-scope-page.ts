import { ref, watch, type Ref } from 'vue'
import { PathService } from '../services/path'
import type { StoragePageId } from '../settings/settings-persistence'
import type { DiskInfo } from '../types/ipc'
import { useStorageScopeStore } from './storage-scope-store'

interface ScopeSources {
  disk: () => DiskInfo | null
  disks: () => DiskInfo[]
  /** The root of the result shown; the scope follows it whenever it changes. */
  resultRoot: () => string
}

/** The selected scope of one storage page and what picking or removing a folder does to it. */
export function useStorageScope(page: StoragePageId, sources: ScopeSources) {
  const scopeStore = useStorageScopeStore()
  const display = PathService.display
  const scope: Ref<string> = ref(
    display(scopeStore.selectedPath(page) || sources.resultRoot() || sources.disk()?.mountPoint || ''),
  )

  watch(sources.disk, (disk) => {
    if (disk && !scope.value) scope.value = display(disk.mountPoint)
  })
  watch(sources.resultRoot, (root) => {
    if (root) scope.value = display(root)
  })

  function choose(path: string): void {
    if (typeof path !== 'string' || !path) return
    scope.value = display(path)
    void scopeStore.select(page, scope.value, sources.disks())
  }

  function remove(path: string): void {
    const wasScope = PathService.comparisonKey(path) === PathService.comparisonKey(scope.value)
    void scopeStore.removeFolder(path)
    if (!wasScope) return
    const fallback = sources.disk()?.mountPoint || sources.disks()[0]?.mountPoint || ''
    scope.value = display(fallback)
    if (scope.value) void scopeStore.select(page, scope.value, sources.disks())
  }

  return { scope, scopeStore, choose, remove }
}
