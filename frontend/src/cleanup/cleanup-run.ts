import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { toast } from 'vue-sonner'
import { usePageActions } from '../app/page-actions'
import { optionalLookup, translate } from '../i18n'
import { ByteSizeService, FormatService } from '../services/byte-size-service'
import { useApplicationsStore } from './application-leftovers'
import { CleanupPresenter } from './cleanup-presenter'
import { newDeepCleanupOperationId } from './cleanup-service'
import { useCleanupStore } from './cleanup-store'
import type { ApplicationLeftoverCandidate } from './records'

// A whole Deep Cleanup scan or run: the rules' store and the leftovers' store
// under one task mark, which the page, the execution overlay and the busy guard share.
export const useCleanupRunStore = defineStore('cleanup-run', () => {
  const cleanup = useCleanupStore()
  const applications = useApplicationsStore()
  const { guarded } = usePageActions()
  // The page's own mark for a whole scan or run, and its cancel marks for the overlay.
  const task = ref(false)
  const cancelRequested = ref(false)
  const cancelResent = ref(false)

  const busy = computed(
    () => task.value || cleanup.loading || applications.scanningLeftovers || applications.deletingLeftovers,
  )
  // The records reach the cleanup views with the words of the current language.
  const presentedScan = computed(() => (cleanup.scan ? CleanupPresenter.snapshot(cleanup.scan, optionalLookup) : null))

  function scan(deep: boolean): void {
    guarded(async () => {
      task.value = true
      try {
        if (await cleanup.scanCandidates(deep)) await applications.scanLeftovers()
      } finally {
        task.value = false
      }
    })
  }

  function completionToast(rulesTakePart: boolean, leftoversTakePart: boolean): void {
    const parts = [rulesTakePart ? cleanup.result : null, leftoversTakePart ? applications.lastResult : null].filter(
      (entry) => entry !== null,
    )
    const released = parts.reduce((sum, entry) => sum + entry.releasedBytes, 0)
    const affected = parts.reduce((sum, entry) => sum + entry.affectedItemCount, 0)
    const failed = parts.reduce((sum, entry) => sum + entry.failedItemCount, 0)
    const description = translate(
      'cleanup.completedDescription',
      {
        count: FormatService.integer(affected),
        size: ByteSizeService.bytes(released),
        failed: FormatService.integer(failed),
      },
      affected,
    )
    if (failed > 0)
      toast.warning(translate('cleanup.completedWithWarnings'), { id: 'deep-cleanup-result', description })
    else toast.success(translate('cleanup.completed'), { id: 'deep-cleanup-result', description })
  }

  /** One run: the selected rules, then the selected leftovers, under one operation id, then one notice. */
  function execute(candidates: ApplicationLeftoverCandidate[]): void {
    guarded(async () => {
      task.value = true
      cancelRequested.value = false
      cancelResent.value = false
      try {
        const operationId = newDeepCleanupOperationId()
        const rulesTakePart = cleanup.selectedRuleIds.length > 0
        if (rulesTakePart && (!(await cleanup.execute(false, operationId)) || cancelRequested.value)) return
        const leftoversTakePart = candidates.length > 0
        if (leftoversTakePart) {
          if (cancelRequested.value) return
          await applications.deleteLeftoversPermanently(candidates, operationId)
          if (!applications.lastResult || cancelRequested.value) return
        }
        completionToast(rulesTakePart, leftoversTakePart)
      } finally {
        task.value = false
        cancelRequested.value = false
        cancelResent.value = false
      }
    })
  }

  async function stop(): Promise<void> {
    const ruleStep = cleanup.loading && cleanup.operation === 'cleaning'
    if (cancelRequested.value || (!ruleStep && !applications.deletingLeftovers)) return
    cancelRequested.value = true
    // Both stores report their own failures; nothing more to do with them here.
    await Promise.allSettled([
      ruleStep ? cleanup.cancelExecution() : Promise.resolve(),
      applications.deletingLeftovers ? applications.cancelLeftoverDeletion() : Promise.resolve(),
    ])
  }

  // A stop confirmed before the back end's run had begun takes effect with its first event.
  watch(
    () => cleanup.executionProgress,
    (progress) => {
      if (!progress || !cancelRequested.value || cancelResent.value) return
      cancelResent.value = true
      cleanup.cancelExecution().catch(() => undefined)
    },
  )

  return { cancelRequested, busy, presentedScan, scan, execute, stop }
})
