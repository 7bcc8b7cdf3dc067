import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { resetIpcForTests } from '../src/services/ipc'
import { useAppStore } from '../src/stores/app'
import { useCleanupStore } from '../src/cleanup/cleanup-store'
import {
  defaultLeftoverCandidateIds,
  groupLeftoversByApplication,
  leftoverSelectionLevel,
  useApplicationsStore,
} from '../src/cleanup/application-leftovers'
import { CleanupPresenter } from '../src/cleanup/cleanup-presenter'
import { categoryRows, groupCleanupRules, ruleIcon, ruleIconTable } from '../src/cleanup/rule-groups'
import { optionalLookup } from '../src/i18n'
import { SpecialCleanupRuleIds } from '../src/cleanup/records'
import type {
  ApplicationLeftoverCandidate,
  CleanupRuleSummary,
  CleanupScanResult,
  PresentedCleanupRule,
} from '../src/cleanup/records'
import { FakeShell, flush } from './support/fake-shell'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'

// The rules a scan can report here: the Windows rule documents, the project
// artifact rules and the special cleaners.
function shownRuleIds(): string[] {
  const rulesRoot = join(__dirname, '..', '..', 'rules')
  const windows = readdirSync(join(rulesRoot, 'windows'), { recursive: true, encoding: 'utf8' })
    .filter((name) => name.endsWith('.toml'))
    .map((name) => name.slice(name.lastIndexOf('/') + 1, -'.toml'.length))
  const projects = readdirSync(join(rulesRoot, 'projects')).map(
    (name) => /^id = "([^"]+)"/m.exec(readFileSync(join(rulesRoot, 'projects', name), 'utf8'))?.[1] ?? name,
  )
  const special = [
    'conda-cache',
    'codex-archived-sessions',
    'rust-toolchains',
    'dropbox-cache',
    'windows-system-logs',
    'windows-internet-cache',
    'windows-delivery-optimization',
    'windows-defender-cache',
    'windows-update-cleanup',
  ].map((id) => `special.${id}`)
  return [...windows, ...projects, ...special, ...Object.values(SpecialCleanupRuleIds)]
}

let shell: FakeShell
beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  shell = new FakeShell({ list_history: () => [], get_system_disk: () => disk(4) })
})
afterEach(() => {
  shell.remove()
  resetIpcForTests()
  vi.restoreAllMocks()
})

const disk = (available: number, mountPoint = '/') => ({
  name: 'root',
  mountPoint,
  totalBytes: 10,
  availableBytes: available,
  usedBytes: 10 - available,
})
const rule = (ruleId: string, fields: Partial<CleanupRuleSummary> = {}): CleanupRuleSummary => ({
  ruleId,
  category: 'system',
  group: 'system',
  risk: 'safe',
  defaultSelected: true,
  recommendedSelected: true,
  bytes: 30,
  fileCount: 3,
  available: true,
  selectable: true,
  status: 'found',
  runningProcesses: [],
  requiresAppClose: false,
  sources: [
    { path: `/${ruleId}/1`, bytes: 10, fileCount: 1, modifiedAtMs: null, blockReason: null },
    { path: `/${ruleId}/2`, bytes: 20, fileCount: 2, modifiedAtMs: null, blockReason: null },
  ],
  sourceCount: 2,
  sourcesTruncated: false,
  ...fields,
})
const held = rule('held', {
  sources: [
    { path: '/held/1', bytes: 10, fileCount: 1, modifiedAtMs: null, blockReason: null },
    { path: '/held/2', bytes: 20, fileCount: 2, modifiedAtMs: null, blockReason: 'requiresClose' },
  ],
})
const scanOf = (rules: CleanupRuleSummary[]): CleanupScanResult => ({
  scannedAtMs: 1,
  disk: disk(5),
  rules,
  warningCount: 0,
  safeBytes: 60,
  reclaimableBytes: 60,
})
const cancelled = { code: 'operationCancelled', details: {}, retryable: false }

async function scanned(rules: CleanupRuleSummary[]) {
  const store = useCleanupStore()
  const running = store.scanCandidates()
  await flush()
  shell.settle('scan_cleanup_candidates', true, scanOf(rules))
  expect(await running).toBe(true)
  return store
}

describe('store cleanup', () => {
  it('after a scan selects the recommended rules past their blocked sources, and a run sends exactly that', async () => {
    const store = await scanned([held, rule('plain'), rule('optional', { recommendedSelected: false })])
    expect(store.selectedRuleIds).toEqual(['held', 'plain'])
    expect(store.selectedBytes).toBe(40)
    const running = store.execute(false, 'op-1')
    await flush()
    expect(shell.calls('execute_cleanup')[0].args).toEqual({
      request: {
        ruleIds: ['held', 'plain'],
        sourceSelections: [{ ruleId: 'held', mode: 'include', paths: ['/held/1'] }],
        dryRun: false,
      },
      deepCleanupOperationId: 'op-1',
    })
    expect(store.operation).toBe('cleaning')
    shell.emit('cleanup-execution-progress', { stage: 'validating', plannedRuleIds: [] })
    expect(store.executionRuleIds).toEqual(['held', 'plain'])
    shell.emit('cleanup-execution-progress', { stage: 'cleaning', plannedRuleIds: ['plain', 'held'] })
    expect(store.executionRuleIds).toEqual(['plain', 'held'])
    shell.settle('execute_cleanup', true, {
      dryRun: false,
      historySaved: true,
      actions: [
        { ruleId: 'held', status: 'completed', releasedBytes: 10, affectedItemCount: 1, failedItemCount: 0 },
        { ruleId: 'plain', status: 'completed', releasedBytes: 30, affectedItemCount: 3, failedItemCount: 0 },
      ],
    })
    expect(await running).toBe(true)
    // The held source stays on the page; the plain rule left it; the disk was read again.
    expect(store.scan?.rules.map((entry) => [entry.ruleId, entry.bytes, entry.selectable])).toEqual([
      ['held', 20, true],
      ['plain', 0, false],
      ['optional', 30, true],
    ])
    expect(store.selectedRuleIds).toEqual([])
    expect(store.scan?.disk.availableBytes).toBe(4)
    expect(shell.calls('list_history')).toHaveLength(1)
    expect(store.operation).toBe('idle')
    expect(store.executionRuleIds).toEqual([])
  })

  it('does not send a run without a selected rule', async () => {
    const store = await scanned([rule('optional', { recommendedSelected: false })])
    expect(await store.execute(false)).toBe(false)
    expect(shell.calls('execute_cleanup')).toHaveLength(0)
  })

  it('keeps the previous scan after a cancelled scan and reports nothing', async () => {
    const store = await scanned([rule('plain')])
    const before = store.scan
    const running = store.scanCandidates()
    await flush()
    shell.answer('cancel_cleanup_scan', () => null)
    await store.cancelScan()
    expect(store.operation).toBe('cancelling')
    shell.settle('scan_cleanup_candidates', false, cancelled)
    expect(await running).toBe(false)
    expect(store.scan).toBe(before)
    expect(useAppStore().errorCode).toBeNull()
  })

  it('does not report an execution the back end cancelled, and reports other failures', async () => {
    const store = await scanned([rule('plain')])
    const first = store.execute(false)
    await flush()
    shell.settle('execute_cleanup', false, cancelled)
    expect(await first).toBe(false)
    expect(useAppStore().errorCode).toBeNull()
    const second = store.execute(false)
    await flush()
    shell.settle('execute_cleanup', false, { code: 'operationFailed', details: {}, retryable: false })
    expect(await second).toBe(false)
    expect(useAppStore().errorCode).toBe('operationFailed')
  })

  it('leaves scan, selection and disk alone after a dry run', async () => {
    const store = await scanned([rule('plain')])
    const before = store.scan
    const running = store.execute(true)
    await flush()
    expect(store.operation).toBe('previewing')
    await store.cancelExecution()
    expect(shell.calls('cancel_cleanup_execution')).toHaveLength(0)
    shell.settle('execute_cleanup', true, {
      dryRun: true,
      historySaved: false,
      actions: [{ ruleId: 'plain', status: 'previewed', releasedBytes: 0, affectedItemCount: 0, failedItemCount: 0 }],
    })
    expect(await running).toBe(true)
    expect(store.scan).toBe(before)
    expect(store.selectedRuleIds).toEqual(['plain'])
    expect(shell.calls('get_system_disk')).toHaveLength(0)
    expect(shell.calls('list_history')).toHaveLength(0)
  })
})

describe('application leftovers', () => {
  const candidate = (
    candidateId: string,
    applicationIdentifier: string,
    applicationName: string,
    bytes: number,
    defaultSelected = true,
  ): ApplicationLeftoverCandidate => ({
    candidateId,
    applicationIdentifier,
    applicationName,
    source: 'logs',
    path: `/left/${candidateId}`,
    bytes,
    fileCount: 1,
    defaultSelected,
    snapshotFingerprint: `fp-${candidateId}`,
  })

  it('groups by application, largest first, and reads the selection level of a group', () => {
    const candidates = [
      candidate('1', 'A', 'Alpha', 5),
      candidate('2', 'A', 'Alpha', 7, false),
      candidate('3', 'B', 'Beta', 4),
    ]
    const groups = groupLeftoversByApplication(candidates)
    expect(groups.map((group) => [group.applicationIdentifier, group.bytes, group.candidateIds])).toEqual([
      ['A', 12, ['1', '2']],
      ['B', 4, ['3']],
    ])
    expect(defaultLeftoverCandidateIds(candidates)).toEqual(['1', '3'])
    expect(
      ['1', '2']
        .map((id) => leftoverSelectionLevel(groups[0].candidateIds, new Set([id])))
        .concat(leftoverSelectionLevel([], new Set(['1']))),
    ).toEqual(['partial', 'partial', 'none'])
  })

  it('treats a program without a leftover finder as an unsupported platform, without an error', async () => {
    shell.answer('scan_application_leftovers', () => {
      throw 'Command scan_application_leftovers not found'
    })
    const store = useApplicationsStore()
    await store.scanLeftovers()
    expect(store.leftovers).toMatchObject({ supported: false, candidates: [] })
    expect(useAppStore().errorCode).toBeNull()
  })

  it('removes deleted and partly released candidates after a deletion and keeps the failed one', async () => {
    const store = useApplicationsStore()
    const candidates = [
      candidate('1', 'A', 'Alpha', 5),
      candidate('2', 'A', 'Alpha', 7),
      candidate('3', 'B', 'Beta', 4),
    ]
    shell.answer('scan_application_leftovers', () => ({
      supported: true,
      inventoryComplete: true,
      accessLimited: false,
      candidates,
      totalBytes: 16,
      totalFileCount: 3,
      scannedAtMs: 1,
    }))
    await store.scanLeftovers()
    shell.answer('execute_application_leftovers', () => ({
      dryRun: false,
      historySaved: false,
      actions: [
        { candidateId: '1', status: 'completed', releasedBytes: 5 },
        { candidateId: '2', status: 'failed', releasedBytes: 0 },
        { candidateId: '3', status: 'failed', releasedBytes: 1 },
      ],
    }))
    await store.deleteLeftoversPermanently(candidates, 'op-9')
    expect(shell.calls('execute_application_leftovers')[0].args).toMatchObject({
      dryRun: false,
      deepCleanupOperationId: 'op-9',
    })
    expect(store.leftovers?.candidates.map((entry) => entry.candidateId)).toEqual(['2'])
    expect(store.leftovers?.totalBytes).toBe(7)
    await store.deleteLeftoversPermanently([])
    expect(shell.calls('execute_application_leftovers')).toHaveLength(1)
  })
})

describe('rule groups and presenter', () => {
  const present = (entry: CleanupRuleSummary): PresentedCleanupRule => CleanupPresenter.rule(entry, optionalLookup)

  it('groups selectable rules in the fixed order, largest first, and places the leftovers row', () => {
    const rules = [
      rule('app.one', { group: 'application', bytes: 5 }),
      rule('system.big', { bytes: 90 }),
      rule('system.small', { bytes: 9 }),
      rule('project.x', { group: 'project' }),
      rule('hidden', { group: 'browser', selectable: false }),
      rule('odd', { group: 'elsewhere' }),
    ].map(present)
    const groups = groupCleanupRules(rules, ['system.big'], [])
    expect(groups.map((group) => [group.id, group.rules.map((entry) => entry.ruleId), group.selection])).toEqual([
      ['system', ['system.big', 'system.small'], 'partial'],
      ['application', ['app.one'], 'none'],
      ['project', ['project.x'], 'none'],
    ])
    const leftovers = {
      supported: true,
      inventoryComplete: true,
      accessLimited: false,
      candidates: [{} as ApplicationLeftoverCandidate],
      totalBytes: 1,
      totalFileCount: 1,
      scannedAtMs: 1,
    }
    expect(categoryRows(groups, leftovers).map((row) => row.id)).toEqual([
      'system',
      'application',
      'application-leftovers',
      'project',
    ])
    expect(categoryRows(groups.slice(0, 1), leftovers).map((row) => row.id)).toEqual([
      'system',
      'application-leftovers',
    ])
    expect(categoryRows(groups, { ...leftovers, supported: false }).map((row) => row.id)).toEqual([
      'system',
      'application',
      'project',
    ])
  })

  it('names every rule the catalog can show, in every language, and falls back only for unknown ids', async () => {
    const { catalogs } = await import('../src/i18n')
    for (const [locale, catalog] of Object.entries(catalogs)) {
      const entries = (catalog.cleanupRules as Record<string, Record<string, Record<string, string>>>).entries
      const missing = shownRuleIds().filter(
        (id) => !entries[id]?.name || !entries[id]?.description || !entries[id]?.impact,
      )
      expect(missing, locale).toEqual([])
    }
    expect(CleanupPresenter.fallbackName('app.example-cache')).toBe('Example Cache')
    expect(CleanupPresenter.fallbackName('special.ai-model-coqui-tts')).toBe('Ai Model Coqui Tts')
    expect(CleanupPresenter.fallbackName('x.-_')).toBe('')
    expect(ruleIcon({ ruleId: 'unknown.rule', group: 'browser' })).toBe(
      ruleIcon({ ruleId: 'browser.brave-cache', group: 'browser' }),
    )
  })

  it('chooses an action message by reason, then status, then the status word', () => {
    const base = { ruleId: 'dev.npm-cache', releasedBytes: 0, affectedItemCount: 0, failedItemCount: 0 }
    const message = (fields: object) =>
      CleanupPresenter.action({ ...base, status: 'blocked', ...fields }, optionalLookup).message
    expect(message({ reasonCode: 'runningProcesses', runningProcesses: ['a.exe', 'b.exe'] })).toBe(
      'Close a.exe, b.exe and try again',
    )
    expect(message({ reasonCode: 'cancelled' })).toBe('Close the related applications and try again')
    expect(message({ status: 'strange' })).toBe('strange')
  })
})
