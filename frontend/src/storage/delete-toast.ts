import { toast } from 'vue-sonner'
import { translate } from '../i18n'
import { ByteSizeService, FormatService } from '../services/byte-size-service'
import type { PermanentDeleteBatchResult } from './records'

/** The toast after a delete of chosen files: a warning when any of them failed. */
export function showDeleteToast(
  id: string,
  keys: { done: string; warned: string; description: string },
  answer: PermanentDeleteBatchResult,
): void {
  const count = answer.removedPaths.length
  const description = translate(
    keys.description,
    {
      count: FormatService.integer(count),
      size: ByteSizeService.bytes(answer.releasedBytes),
      failed: FormatService.integer(answer.failed.length),
    },
    count,
  )
  if (answer.failed.length > 0) toast.warning(translate(keys.warned), { id, description })
  else toast.success(translate(keys.done), { id, description })
}
