import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAppUpdateStore } from '../../src/update/app-update-store'
import { InstallationIdentity, isValidIdentity } from '../../src/update/installation-identity'
import { UpdateHeaders } from '../../src/update/update-headers'
import {
  NO_CHECKED_UPDATE,
  useUpdater,
  type DownloadEvent,
  type UpdateHandle,
  type UpdaterComponent,
} from '../../src/update/update-service'
import { MemoryStore, asStore } from '../support/memory-store'

// A stand-in for the shell's updater component: it answers as the real one
// would for a scripted server.
class ScriptedUpdater implements UpdaterComponent {
  checks: [string, string][][] = []
  answer: UpdateHandle | null | Error = null
  events: DownloadEvent[] = []
  downloadFails = false
  installFails = false
  released: number[] = []
  restarts = 0
  private gate: Promise<void> = Promise.resolve()
  private open: () => void = () => {}
  hold() {
    this.gate = new Promise((resolve) => (this.open = resolve))
  }
  releaseHold() {
    this.open()
  }
  async check(headers: [string, string][]) {
    this.checks.push(headers)
    await this.gate
    if (this.answer instanceof Error) throw this.answer
    return this.answer
  }
  async download(
    _rid: number,
    _headers: [string, string][],
    _timeout: number,
    onEvent: (event: DownloadEvent) => void,
  ) {
    for (const event of this.events) onEvent(event)
    if (this.downloadFails) throw new Error('connection reset')
    return 77
  }
  async install() {
    if (this.installFails) throw new Error('signature mismatch')
  }
  async release(rid: number) {
    this.released.push(rid)
  }
  async restart() {
    this.restarts += 1
  }
  async version() {
    return '1.0.3'
  }
}

describe('update state machine', () => {
  let updater: ScriptedUpdater
  const offered: UpdateHandle = {
    rid: 5,
    currentVersion: '1.0.3',
    version: '1.0.4',
    date: '2026-01-01',
    body: '  notes  ',
  }

  beforeEach(() => {
    setActivePinia(createPinia())
    updater = new ScriptedUpdater()
    useUpdater(updater)
    const store = new MemoryStore()
    InstallationIdentity.loader = async () => asStore(store)
    UpdateHeaders.osVersion = () => '6.1 '
    UpdateHeaders.timeZone = () => 'Europe/Berlin'
    vi.spyOn(console, 'info').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })

  it('fails a silent check quietly and a manual one visibly', async () => {
    const update = useAppUpdateStore()
    updater.answer = new Error('network unreachable')
    await update.check('en-US', false)
    expect([update.status, update.dialogOpen, update.updateNoticeUnread, update.checkError]).toEqual([
      'idle',
      false,
      false,
      '',
    ])
    await update.check('en-US', true)
    expect([update.status, update.dialogOpen, update.checkError]).toEqual(['error', true, 'network unreachable'])
  })

  it('sends the same install id with every check and the reduced headers when none can be had', async () => {
    const update = useAppUpdateStore()
    await update.check('zh-CN', false)
    await update.check('zh-CN', false)
    const [first, second] = updater.checks.map((pairs) => Object.fromEntries(pairs))
    expect(first['Accept-Language']).toBe('zh-CN')
    expect(first['x-quillvane-locale']).toBe('zh-CN')
    expect(first['x-quillvane-os-version']).toBe('6.1')
    expect(first['x-quillvane-timezone']).toBe('Europe/Berlin')
    expect(isValidIdentity({ schemaVersion: 1, installId: first['x-quillvane-install-id'] })).toBe(true)
    expect(second['x-quillvane-install-id']).toBe(first['x-quillvane-install-id'])
    InstallationIdentity.loader = async () => {
      throw new Error('cannot open installation.json')
    }
    await update.check('zh-CN', false)
    expect(Object.keys(Object.fromEntries(updater.checks[2]))).toEqual(['Accept-Language', 'x-quillvane-locale'])
    expect(isValidIdentity({ schemaVersion: '1', installId: first['x-quillvane-install-id'] })).toBe(false)
    expect(isValidIdentity({ schemaVersion: 1, installId: '123e4567-e89b-02d3-a456-426614174000' })).toBe(false)
  })

  it('shares one in-flight check between two callers', async () => {
    const update = useAppUpdateStore()
    updater.answer = offered
    updater.hold()
    const a = UpdateServiceCheck('en-US')
    const b = UpdateServiceCheck('en-US')
    updater.releaseHold()
    expect(await a).toEqual(await b)
    expect(updater.checks).toHaveLength(1)
    void update
  })

  it('walks a silent find, a download without size, a failed install and a retried install to the restart', async () => {
    const update = useAppUpdateStore()
    updater.answer = offered
    await update.check('en-US', false)
    expect([update.status, update.updateNoticeUnread, update.dialogOpen, update.update?.notes]).toEqual([
      'available',
      true,
      false,
      'notes',
    ])
    update.showAbout()
    updater.events = [
      { event: 'Started', data: {} },
      { event: 'Progress', data: { chunkLength: 40 } },
      { event: 'Progress', data: { chunkLength: 10 } },
      { event: 'Finished' },
    ]
    await update.download()
    expect([update.status, update.downloadedBytes, update.totalBytes]).toEqual(['downloaded', 50, null])
    await update.check('en-US', true)
    expect(updater.checks).toHaveLength(1)
    updater.installFails = true
    await update.installDownloaded()
    expect([update.status, update.failureStage, update.dialogOpen, update.actionError]).toEqual([
      'downloaded',
      'install',
      true,
      'signature mismatch',
    ])
    updater.installFails = false
    await update.installDownloaded()
    expect([update.status, updater.restarts]).toEqual(['restarting', 1])
  })

  it('keeps the update after a failed download with the dialog closed and lights the notice', async () => {
    const update = useAppUpdateStore()
    updater.answer = offered
    await update.check('en-US', true)
    update.dismiss()
    updater.downloadFails = true
    await update.download()
    expect([update.status, update.failureStage, update.updateNoticeUnread]).toEqual(['available', 'download', true])
  })

  it('refuses a download without a checked update', async () => {
    const service = useUpdater(updater)
    await expect(service.download(() => {})).rejects.toThrow(NO_CHECKED_UPDATE)
  })
})

function UpdateServiceCheck(language: string) {
  // The live binding picks up the service installed by the test.
  return import('../../src/update/update-service').then((module) => module.UpdateService.check(language))
}
