import { invoke } from '../services/ipc'

// The shell's key-value store component: one JSON object per store file,
// opened with automatic saving off and saved explicitly after each change.

export interface StoreOptions {
  autoSave: boolean
}

export class KeyValueStore {
  private constructor(readonly rid: number) {}

  static async load(path: string, options: StoreOptions = { autoSave: false }): Promise<KeyValueStore> {
    const rid = await invoke<number>('plugin:store|load', { path, options })
    if (typeof rid !== 'number') throw new Error(`The key-value store answered no handle for ${path}`)
    return new KeyValueStore(rid)
  }

  /** The value under `key`, or undefined when the key is absent. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const answer = await invoke<[unknown, boolean] | null>('plugin:store|get', { rid: this.rid, key })
    if (!Array.isArray(answer) || answer[1] !== true) return undefined
    return answer[0] as T
  }

  async set(key: string, value: unknown): Promise<void> {
    await invoke('plugin:store|set', { rid: this.rid, key, value })
  }

  async delete(key: string): Promise<boolean> {
    return (await invoke<boolean>('plugin:store|delete', { rid: this.rid, key })) === true
  }

  async save(): Promise<void> {
    await invoke('plugin:store|save', { rid: this.rid })
  }
}
