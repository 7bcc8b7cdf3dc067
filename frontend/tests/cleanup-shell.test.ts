import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { i18n, setLocale } from '../src/i18n'
import { resetIpcForTests } from '../src/services/ipc'
import QvAppShell from '../src/app/qv-app-shell.vue'
import QvCleanupPage from '../src/cleanup/qv-cleanup-page.vue'
import QvCleanupExecutionOverlay from '../src/cleanup/qv-cleanup-execution-overlay.vue'
import { useCleanupStore } from '../src/cleanup/cleanup-store'
import { useApplicationsStore } from '../src/cleanup/application-leftovers'
import { FakeShell, flush } from './support/fake-shell'

const DISK = { name: 'root', mountPoint: '/', totalBytes: 100, availableBytes: 40, usedBytes: 60 }
const RULE = {
  ruleId: 'dev.npm-cache',
  category: 'development',
  group: 'development',
  risk: 'recoverable',
  defaultSelected: true,
  recommendedSelected: true,
  bytes: 30,
  fileCount: 3,
  available: true,
  selectable: true,
  status: 'found',
  runningProcesses: [],
  requiresAppClose: false,
  sources: [],
  sourceCount: 0,
  sourcesTruncated: false,
}
const CANDIDATE = {
  candidateId: 'c1',
  applicationIdentifier: 'org.example.gone',
  applicationName: 'Gone',
  source: 'logs',
  path: '/left/c1',
  bytes: 5,
  fileCount: 1,
  defaultSelected: true,
  snapshotFingerprint: 'fp',
}
const ruleAnswer = {
  planId: 'plan-1',
  dryRun: false,
  historySaved: true,
  expectedBytes: 30,
  releasedBytes: 30,
  affectedItemCount: 3,
  failedItemCount: 0,
  record: null,
  actions: [{ ruleId: RULE.ruleId, status: 'completed', releasedBytes: 30, affectedItemCount: 3, failedItemCount: 0 }],
}
const leftoverAnswer = {
  dryRun: false,
  historySaved: true,
  expectedBytes: 5,
  releasedBytes: 5,
  affectedItemCount: 1,
  failedItemCount: 0,
  actions: [{ candidateId: 'c1', status: 'completed', releasedBytes: 5 }],
}

let shell: FakeShell
let pinia: Pinia
let wrappers: VueWrapper[] = []
beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  setLocale('en-US')
  pinia = createPinia()
  setActivePinia(pinia)
  shell = new FakeShell({
    'plugin:store|load': () => 1,
    'plugin:store|get': () => [null, false],
    'plugin:store|set': () => null,
    'plugin:store|save': () => null,
    'plugin:app|version': () => '1.0.0',
    'plugin:path|resolve_directory': () => {
      throw 'the folder is not set'
    },
    list_disks: () => [DISK],
    get_system_disk: () => DISK,
    list_history: () => [],
    scan_cleanup_candidates: () => ({
      scannedAtMs: 1,
      disk: DISK,
      rules: [RULE],
      warningCount: 0,
      safeBytes: 0,
      reclaimableBytes: 30,
    }),
    scan_application_leftovers: () => ({
      supported: true,
      inventoryComplete: true,
      accessLimited: false,
      candidates: [CANDIDATE],
      totalBytes: 5,
      totalFileCount: 1,
      scannedAtMs: 1,
    }),
    execute_cleanup: () => ruleAnswer,
    execute_application_leftovers: () => leftoverAnswer,
  })
})
afterEach(() => {
  for (const wrapper of wrappers) wrapper.unmount()
  wrappers = []
  shell.remove()
  resetIpcForTests()
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

async function scannedShell() {
  const wrapper = mount(QvAppShell, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  wrappers.push(wrapper)
  const page = wrapper.findComponent(QvCleanupPage)
  page.vm.$emit('scan', false)
  await vi.waitFor(() => expect(useApplicationsStore(pinia).leftovers?.candidates).toHaveLength(1))
  return page
}
const sent = () =>
  shell.messages.filter((message) =>
    ['execute_cleanup', 'execute_application_leftovers', 'list_history'].includes(message.cmd),
  )

describe('a cleanup run from the shell', () => {
  it('runs the rules, then the leftovers, under one operation id, and a second run under another', async () => {
    const page = await scannedShell()
    const before = shell.messages.length
    page.vm.$emit('execute', [CANDIDATE])
    await vi.waitFor(() => expect(shell.calls('execute_application_leftovers')).toHaveLength(1))
    await flush()
    const order = shell.messages.slice(before).map((message) => message.cmd)
    const steps = order.filter(
      (cmd) => cmd === 'execute_cleanup' || cmd === 'execute_application_leftovers' || cmd === 'list_history',
    )
    expect(steps).toEqual(['execute_cleanup', 'list_history', 'execute_application_leftovers', 'list_history'])
    // The disk is read again between the two steps.
    const disk = order.indexOf('get_system_disk', order.indexOf('execute_cleanup'))
    expect(disk).toBeGreaterThan(-1)
    expect(disk).toBeLessThan(order.indexOf('execute_application_leftovers'))
    const [rules] = shell.calls('execute_cleanup')
    const [leftovers] = shell.calls('execute_application_leftovers')
    expect(rules.args.deepCleanupOperationId).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    )
    expect(leftovers.args.deepCleanupOperationId).toBe(rules.args.deepCleanupOperationId)
    expect(leftovers.args.reviewedItems).toEqual([
      { candidateId: 'c1', expectedBytes: 5, expectedFileCount: 1, expectedSnapshotFingerprint: 'fp' },
    ])

    useCleanupStore(pinia).$patch({ selectedRuleIds: ['dev.npm-cache'] })
    page.vm.$emit('execute', [])
    await vi.waitFor(() => expect(shell.calls('execute_cleanup')).toHaveLength(2))
    expect(shell.calls('execute_cleanup')[1].args.deepCleanupOperationId).not.toBe(rules.args.deepCleanupOperationId)
  })

  it('never sends the rule step or reads the disk for a run of leftovers alone', async () => {
    const page = await scannedShell()
    useCleanupStore(pinia).setRulesSelected(['dev.npm-cache'], false)
    const before = sent().length
    page.vm.$emit('execute', [CANDIDATE])
    await vi.waitFor(() => expect(shell.calls('execute_application_leftovers')).toHaveLength(1))
    await flush()
    expect(
      sent()
        .slice(before)
        .map((message) => message.cmd),
    ).toEqual(['execute_application_leftovers', 'list_history'])
    expect(useCleanupStore(pinia).scan?.disk).toEqual(DISK)
  })

  it('stops the rule step with its own cancel, sends it once more at the next event, and skips the leftovers', async () => {
    const page = await scannedShell()
    shell.hold('execute_cleanup')
    shell.answer('cancel_cleanup_execution', () => null)
    shell.answer('cancel_application_leftovers', () => null)
    page.vm.$emit('execute', [CANDIDATE])
    await vi.waitFor(() => expect(shell.calls('execute_cleanup')).toHaveLength(1))
    wrappers[0].findComponent(QvCleanupExecutionOverlay).vm.$emit('stop')
    await flush()
    expect(shell.calls('cancel_cleanup_execution')).toHaveLength(1)
    const event = {
      stage: 'cleaning',
      plannedRuleIds: [],
      completedRuleResults: [],
      totalRuleCount: 1,
      completedRuleCount: 0,
      validatedRuleCount: 0,
    }
    shell.emit('cleanup-execution-progress', event)
    await flush()
    shell.emit('cleanup-execution-progress', { ...event })
    await flush()
    expect(shell.calls('cancel_cleanup_execution')).toHaveLength(2)
    shell.settle('execute_cleanup', true, { ...ruleAnswer, record: { outcome: 'cancelled' } })
    await flush()
    expect(shell.calls('execute_application_leftovers')).toHaveLength(0)
    expect(shell.calls('cancel_application_leftovers')).toHaveLength(0)
  })

  it('stops the leftover step with the leftover cancel alone', async () => {
    const page = await scannedShell()
    useCleanupStore(pinia).setRulesSelected(['dev.npm-cache'], false)
    shell.hold('execute_application_leftovers')
    shell.answer('cancel_cleanup_execution', () => null)
    shell.answer('cancel_application_leftovers', () => null)
    page.vm.$emit('execute', [CANDIDATE])
    await vi.waitFor(() => expect(shell.calls('execute_application_leftovers')).toHaveLength(1))
    wrappers[0].findComponent(QvCleanupExecutionOverlay).vm.$emit('stop')
    await flush()
    expect(shell.calls('cancel_application_leftovers')).toHaveLength(1)
    expect(shell.calls('cancel_cleanup_execution')).toHaveLength(0)
    shell.settle('execute_application_leftovers', true, leftoverAnswer)
    await flush()
  })
})
