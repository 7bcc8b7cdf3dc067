import { invoke } from '../services/ipc'
import type { OperationRecord } from './records'

/** The history commands; answers and failures pass through unchanged. */
export const HistoryService = {
  async list(): Promise<OperationRecord[]> {
    const answer = await invoke<OperationRecord[]>('list_history', {})
    return Array.isArray(answer) ? answer : []
  },
  clear(): Promise<null> {
    return invoke<null>('clear_history', {})
  },
}
