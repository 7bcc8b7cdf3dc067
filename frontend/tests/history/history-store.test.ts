import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { setLocale } from '../../src/i18n'
import { resetIpcForTests } from '../../src/services/ipc'
import { useAppStore } from '../../src/stores/app'
import { useHistoryStore } from '../../src/history/history-store'
import { FakeShell } from '../support/fake-shell'
import { record } from '../support/operation-record'

let shell: FakeShell
beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en-US')
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  shell = new FakeShell()
})
afterEach(() => {
  shell.remove()
  resetIpcForTests()
  vi.restoreAllMocks()
})

describe('history store', () => {
  it('a failed load keeps the records, logs, and reports only when asked to', async () => {
    const store = useHistoryStore()
    const app = useAppStore()
    shell.answer('list_history', () => [record()])
    await store.load()
    expect(store.records).toHaveLength(1)
    const failure = { code: 'persistenceFailed', details: { operation: 'list_history' }, retryable: true }
    shell.answer('list_history', () => {
      throw failure
    })
    await store.load({ reportError: false })
    expect(store.records).toHaveLength(1)
    expect(app.errorCode).toBeNull()
    expect(
      shell.calls('plugin:log|log').some((call) => String(call.args.message).includes('history_refresh_failed')),
    ).toBe(true)
    await store.load()
    expect(app.errorCode).toBe('persistenceFailed')
    expect(store.loading).toBe(false)
  })

  it('a clear empties the records; a failed clear keeps them and reports', async () => {
    const store = useHistoryStore()
    store.records = [record()]
    shell.answer('clear_history', () => {
      throw { code: 'persistenceFailed', details: { operation: 'clear_history' }, retryable: true }
    })
    await store.clear()
    expect(store.records).toHaveLength(1)
    expect(useAppStore().errorCode).toBe('persistenceFailed')
    shell.answer('clear_history', () => null)
    await store.clear()
    expect(store.records).toEqual([])
    expect(store.loading).toBe(false)
  })
})
