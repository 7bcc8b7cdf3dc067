import type { KeyValueStore } from '../../src/settings/key-value-store'

// An in-memory store file standing in for the shell's key-value store component.
export class MemoryStore {
  values = new Map<string, unknown>()
  saved: Record<string, unknown>[] = []
  failNextSave = false
  async get(key: string) {
    return this.values.has(key) ? this.values.get(key) : undefined
  }
  async set(key: string, value: unknown) {
    this.values.set(key, structuredClone(value))
  }
  async delete(key: string) {
    return this.values.delete(key)
  }
  async save() {
    if (this.failNextSave) {
      this.failNextSave = false
      throw new Error('disk full')
    }
    this.saved.push(Object.fromEntries(this.values))
  }
}
export const asStore = (store: MemoryStore) => store as unknown as KeyValueStore
