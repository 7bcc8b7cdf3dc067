import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { setLocale } from '../src/i18n'
import { resetIpcForTests } from '../src/services/ipc'
import { useAppStore } from '../src/stores/app'
import { useApplicationsStore } from '../src/cleanup/application-leftovers'
import { UninstallCatalogReconciler } from '../src/uninstall/uninstall-catalog-reconciler'
import {
  displayStatus,
  emptySelection,
  headerCheckState,
  nextSortKey,
  passesFilter,
  SelectionRules,
  sortCandidates,
  visibleCandidates,
  WINDOWS_FILTERS,
  type SortKey,
  type UninstallFilter,
} from '../src/uninstall/uninstall-view'
import QvApplicationUninstallRow from '../src/uninstall/qv-application-uninstall-row.vue'
import QvApplicationUninstallPage from '../src/uninstall/qv-application-uninstall-page.vue'
import type {
  ApplicationUninstallBatchPlan,
  ApplicationUninstallBatchResult,
  ApplicationUninstallCatalog,
  ApplicationUninstallCatalogEntry,
  ApplicationUninstallComponent,
} from '../src/uninstall/records'
import { toast } from 'vue-sonner'
import { ApplicationIconLoader } from '../src/components/application-icon-loader'
import { FakeShell, flush } from './support/fake-shell'

const component = (id: string, fields: Partial<ApplicationUninstallComponent> = {}): ApplicationUninstallComponent => ({
  componentId: id,
  kind: 'nativeInstaller',
  risk: 'required',
  path: null,
  bytes: 100,
  fileCount: 1,
  defaultSelected: true,
  ...fields,
})
const entry = (
  name: string,
  fields: Partial<ApplicationUninstallCatalogEntry> = {},
): ApplicationUninstallCatalogEntry => ({
  applicationId: `application-${name}`,
  primaryIdentifier: `id.${name}`,
  name,
  version: null,
  publisher: null,
  lastUsedAtMs: null,
  installedAtMs: null,
  platform: 'windowsRegistry',
  installerKind: 'windowsRegistered',
  executionMode: 'silent',
  capability: 'ready',
  recordState: 'installed',
  applicationPath: null,
  possibleRelatedPaths: [],
  iconPath: null,
  totalBytes: 100,
  components: [component(`component-${name}`)],
  ...fields,
})
const catalogOf = (
  candidates: ApplicationUninstallCatalogEntry[],
  fields: Partial<ApplicationUninstallCatalog> = {},
) => ({
  scannedAtMs: 1,
  supported: true,
  executionSupported: true,
  inventoryComplete: true,
  catalogRevision: 'rev-1',
  candidates,
  readyCount: candidates.length,
  blockedCount: 0,
  ...fields,
})
const result = (
  results: { applicationId: string; actions: { status: string; kind: string }[] }[],
  fields: Partial<ApplicationUninstallBatchResult> = {},
): ApplicationUninstallBatchResult =>
  ({
    batchId: 'batch-1',
    expectedBytes: 0,
    previewedBytes: 0,
    releasedBytes: 0,
    selectedApplicationCount: results.length,
    previewedApplicationCount: 0,
    affectedApplicationCount: 0,
    failedApplicationCount: 0,
    previewedItemCount: 0,
    affectedItemCount: 0,
    failedItemCount: 0,
    releasedBytesIsEstimate: false,
    restartRequired: false,
    dryRun: false,
    results: results.map((item) => ({
      planId: 'p',
      applicationName: null,
      expectedBytes: 0,
      previewedBytes: 0,
      releasedBytes: 0,
      previewedItemCount: 0,
      affectedItemCount: 0,
      failedItemCount: 0,
      releasedBytesIsEstimate: false,
      restartRequired: false,
      dryRun: false,
      historySaved: true,
      ...item,
      actions: item.actions.map((a) => ({ componentId: 'c', reason: null, expectedBytes: 0, releasedBytes: 0, ...a })),
    })),
    ...fields,
  }) as ApplicationUninstallBatchResult
const plan = (ids: string[]): ApplicationUninstallBatchPlan => ({
  schemaVersion: 1,
  batchId: 'batch-1',
  batchHash: 'h',
  createdAtMs: 1,
  catalogRevision: 'rev-1',
  expectedBytes: 100,
  plans: ids.map((applicationId) => ({
    schemaVersion: 1,
    planId: `plan-${applicationId}`,
    planHash: 'h',
    createdAtMs: 1,
    applicationId,
    catalogRevision: 'rev-1',
    expectedBytes: 100,
    items: [
      {
        componentId: 'c',
        kind: 'nativeInstaller',
        expectedBytes: 100,
        expectedFileCount: 1,
        expectedSnapshotFingerprint: 'f',
      },
    ],
  })),
})

let shell: FakeShell
let wrappers: VueWrapper[] = []
beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en-US')
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  shell = new FakeShell({ list_history: () => [], get_application_icons: () => [] })
})
afterEach(() => {
  for (const wrapper of wrappers) wrapper.unmount()
  wrappers = []
  shell.remove()
  resetIpcForTests()
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('uninstall catalog reconciler', () => {
  const catalog = catalogOf([
    entry('A'),
    entry('B', { capability: 'requiresElevation' }),
    entry('C', { capability: 'applicationRunning' }),
  ])
  it.each([
    [
      'a dry run changes nothing',
      result([{ applicationId: 'application-A', actions: [{ status: 'completed', kind: 'nativeInstaller' }] }], {
        dryRun: true,
      }),
      ['A', 'B', 'C'],
      3,
    ],
    [
      'only a cache removed keeps the application',
      result([{ applicationId: 'application-A', actions: [{ status: 'completed', kind: 'cache' }] }]),
      ['A', 'B', 'C'],
      3,
    ],
    [
      'a failed uninstaller keeps the application',
      result([{ applicationId: 'application-A', actions: [{ status: 'failed', kind: 'nativeInstaller' }] }]),
      ['A', 'B', 'C'],
      3,
    ],
    [
      'a completed uninstaller removes it and recounts',
      result([{ applicationId: 'application-A', actions: [{ status: 'completed', kind: 'nativeInstaller' }] }]),
      ['B', 'C'],
      1,
    ],
    [
      'a removed binary counts too',
      result([{ applicationId: 'application-B', actions: [{ status: 'completed', kind: 'applicationBinary' }] }]),
      ['A', 'C'],
      1,
    ],
  ])('%s', (_name, outcome, names, ready) => {
    const next = UninstallCatalogReconciler.apply(catalog as ApplicationUninstallCatalog, outcome)
    expect(next.candidates.map((candidate) => candidate.name)).toEqual(names)
    if (names.length < 3) {
      expect(next.readyCount).toBe(ready)
      expect(next.blockedCount).toBe(names.length - ready)
    } else expect(next).toBe(catalog)
  })
})

describe('display status and filters', () => {
  it.each([
    [{ recordState: 'orphanedRegistration', capability: 'applicationRunning' }, 'orphanedRegistration'],
    [{ capability: 'applicationRunning' }, 'applicationRunning'],
    [{ capability: 'requiresElevation' }, 'readyForReview'],
    [{ capability: 'requiresElevation', platform: 'macosBundle' }, 'requiresElevation'],
    [{ capability: 'ready' }, 'readyForReview'],
    [{ capability: 'viewOnly' }, 'viewOnly'],
    [{ capability: 'protectedApplication' }, 'viewOnly'],
  ] as [Partial<ApplicationUninstallCatalogEntry>, string][])('%o shows %s', (fields, word) => {
    expect(displayStatus(entry('X', fields))).toBe(word)
  })

  it('filters: a Windows application asking for elevation counts as ready; unavailable is the rest', () => {
    const list = [
      entry('ready'),
      entry('elevated', { capability: 'requiresElevation' }),
      entry('mac', { capability: 'requiresElevation', platform: 'macosBundle' }),
      entry('running', { capability: 'applicationRunning' }),
      entry('view', { capability: 'viewOnly' }),
      entry('protected', { capability: 'protectedApplication' }),
    ]
    const passing = (filter: UninstallFilter) => list.filter((c) => passesFilter(c, filter)).map((c) => c.name)
    expect(WINDOWS_FILTERS).toEqual(['all', 'ready', 'running', 'unavailable'])
    expect(passing('ready')).toEqual(['ready', 'elevated'])
    expect(passing('requiresElevation')).toEqual(['mac'])
    expect(passing('running')).toEqual(['running'])
    expect(passing('unavailable')).toEqual(['view', 'protected'])
  })

  it('search: trimmed, case-insensitive over name, publisher and identifier; only spaces shows all', () => {
    const list = [
      entry('Alpha', { publisher: 'Contoso' }),
      entry('Beta', { primaryIdentifier: 'org.zeta' }),
      entry('Gamma'),
    ]
    const names = (text: string) => visibleCandidates(list, 'all', text, 'nameAscending').map((c) => c.name)
    expect(names('   ')).toEqual(['Alpha', 'Beta', 'Gamma'])
    expect(names(' CONTOSO ')).toEqual(['Alpha'])
    expect(names('zeta')).toEqual(['Beta'])
    expect(names('amm')).toEqual(['Gamma'])
  })
})

describe('sort keys', () => {
  const list = [
    entry('app 10', { totalBytes: 0, installedAtMs: 3, capability: 'viewOnly' }),
    entry('App 2', { totalBytes: 500, installedAtMs: null, capability: 'ready' }),
    entry('Äpfel', { totalBytes: 300, installedAtMs: 1, capability: 'applicationRunning' }),
    entry('bravo', { totalBytes: 0, installedAtMs: null, capability: 'ready' }),
    entry('charlie', { totalBytes: 300, installedAtMs: 2, capability: 'protectedApplication' }),
  ]
  it.each([
    ['nameAscending', ['Äpfel', 'App 2', 'app 10', 'bravo', 'charlie']],
    ['nameDescending', ['charlie', 'bravo', 'app 10', 'App 2', 'Äpfel']],
    ['statusAscending', ['App 2', 'bravo', 'Äpfel', 'app 10', 'charlie']],
    ['statusDescending', ['charlie', 'app 10', 'Äpfel', 'App 2', 'bravo']],
    ['sizeAscending', ['Äpfel', 'charlie', 'App 2', 'app 10', 'bravo']],
    ['sizeDescending', ['App 2', 'Äpfel', 'charlie', 'app 10', 'bravo']],
    ['dateAscending', ['App 2', 'bravo', 'Äpfel', 'charlie', 'app 10']],
    ['dateDescending', ['app 10', 'charlie', 'Äpfel', 'App 2', 'bravo']],
  ] as [SortKey, string[]][])('%s', (key, names) => {
    expect(sortCandidates(list, key).map((candidate) => candidate.name)).toEqual(names)
  })

  it.each([
    ['sizeDescending', 'size', 'sizeAscending'],
    ['sizeAscending', 'size', 'sizeDescending'],
    ['sizeDescending', 'name', 'nameAscending'],
    ['nameAscending', 'status', 'statusDescending'],
    ['nameAscending', 'date', 'dateDescending'],
  ] as const)('from %s a click on %s sorts %s', (current, column, next) => {
    expect(nextSortKey(current, column)).toBe(next)
  })
})

describe('selection rules', () => {
  const cache = component('cache', { kind: 'cache', risk: 'rebuildable', defaultSelected: false, bytes: 50 })
  const full = entry('Full', { components: [component('native'), cache] })
  const noDefaults = entry('NoDefaults', {
    components: [component('data', { kind: 'cache', risk: 'userData', defaultSelected: false })],
  })
  const running = entry('Running', { capability: 'applicationRunning' })

  it('an application toggles with its defaults; one without defaults is not selected by its checkbox', () => {
    let selection = SelectionRules.toggleApplication(emptySelection(), full)
    expect(selection).toEqual({ ids: ['application-Full'], components: { 'application-Full': ['native'] } })
    expect(SelectionRules.toggleApplication(selection, noDefaults)).toBe(selection)
    selection = SelectionRules.toggleApplication(selection, full)
    expect(selection).toEqual(emptySelection())
  })

  it('a component toggles from the defaults; required never changes; an empty set keeps the application', () => {
    expect(SelectionRules.toggleComponent(emptySelection(), full, full.components[0])).toEqual(emptySelection())
    let selection = SelectionRules.toggleComponent(emptySelection(), full, cache)
    expect(selection.components['application-Full']).toEqual(['native', 'cache'])
    selection = SelectionRules.toggleComponent(emptySelection(), noDefaults, noDefaults.components[0])
    expect(selection).toEqual({ ids: ['application-NoDefaults'], components: { 'application-NoDefaults': ['data'] } })
    selection = SelectionRules.toggleComponent(selection, noDefaults, noDefaults.components[0])
    expect(selection).toEqual({ ids: ['application-NoDefaults'], components: { 'application-NoDefaults': [] } })
    expect(SelectionRules.requests(selection)).toEqual([{ applicationId: 'application-NoDefaults', componentIds: [] }])
  })

  it('the header adds ready applications with defaults and keeps choices; off removes every ready one', () => {
    const visible = [full, noDefaults, running]
    const start = SelectionRules.toggleComponent(emptySelection(), full, cache)
    expect(headerCheckState(start, visible, false)).toEqual({ checked: false, indeterminate: true, disabled: false })
    const on = SelectionRules.setVisible(emptySelection(), visible, true)
    expect(on.ids).toEqual(['application-Full'])
    expect(SelectionRules.setVisible(start, visible, true).components['application-Full']).toEqual(['native', 'cache'])
    expect(SelectionRules.setVisible(start, visible, false)).toEqual(emptySelection())
    expect(headerCheckState(emptySelection(), [running], false).disabled).toBe(true)
    expect(headerCheckState(on, visible, true).disabled).toBe(true)
  })

  it('keeps only applications still present and ready', () => {
    const selection = { ids: ['a', 'b'], components: { a: ['x'], b: ['y'] } }
    expect(SelectionRules.keepReady(selection, new Set(['b']))).toEqual({ ids: ['b'], components: { b: ['y'] } })
  })
})

describe('applications store, uninstall half', () => {
  const failure = (code: string) => ({ code, details: { operation: 'x' }, retryable: false })

  it('prepares nothing for an empty selection and reports a catalog without revision', async () => {
    const store = useApplicationsStore()
    await store.prepareUninstall([])
    expect(shell.calls('prepare_application_uninstall_batch')).toEqual([])
    await store.prepareUninstall([{ applicationId: 'a', componentIds: [] }])
    expect(useAppStore().errorCode).toBe('operationFailed')
    expect(shell.calls('prepare_application_uninstall_batch')).toEqual([])
  })

  it('drops a preparation answered after a clear, and keeps a failed preview without a plan', async () => {
    const store = useApplicationsStore()
    store.uninstallCatalog = catalogOf([entry('A')]) as ApplicationUninstallCatalog
    const pending = store.prepareUninstall([{ applicationId: 'application-A', componentIds: ['c'] }])
    await flush()
    expect(shell.calls('prepare_application_uninstall_batch')[0].args).toEqual({
      selections: [{ applicationId: 'application-A', componentIds: ['c'] }],
      catalogRevision: 'rev-1',
    })
    store.clearPreparedUninstall()
    expect(store.preparingUninstall).toBe(false)
    // A newer preparation owns the flag; the stale answer must not touch it.
    const newer = store.prepareUninstall([{ applicationId: 'application-A', componentIds: ['c'] }])
    shell.settleMessage(shell.calls('prepare_application_uninstall_batch')[0], true, {
      plan: plan(['application-A']),
      preview: result([], { failedItemCount: 0 }),
    })
    await pending
    expect(store.uninstallPlan).toBeNull()
    expect(store.uninstallPreview).toBeNull()
    expect(store.preparingUninstall).toBe(true)
    shell.settle('prepare_application_uninstall_batch', true, {
      plan: plan(['application-A']),
      preview: result([], { failedItemCount: 2 }),
    })
    await newer
    expect(store.uninstallPreview?.failedItemCount).toBe(2)
    expect(store.uninstallPlan).toBeNull()
    expect(store.preparingUninstall).toBe(false)
    await store.executePreparedUninstall()
    expect(shell.calls('execute_application_uninstall_batch')).toEqual([])
  })

  it('a cancelled scan keeps the old catalog silently; a scan waits while an execution runs', async () => {
    const store = useApplicationsStore()
    const old = catalogOf([entry('A')]) as ApplicationUninstallCatalog
    store.uninstallCatalog = old
    shell.answer('scan_application_uninstall_catalog', () => {
      throw failure('operationCancelled')
    })
    await store.scanUninstallCatalog()
    expect(store.uninstallCatalog).toStrictEqual(old)
    expect(useAppStore().errorCode).toBeNull()
    expect(store.scanningUninstallCatalog).toBe(false)
    store.executingUninstall = true
    await store.scanUninstallCatalog()
    expect(shell.calls('scan_application_uninstall_catalog')).toHaveLength(1)
  })

  it('an execution removes what it uninstalled and reloads the history; a requested cancel raises the counter only', async () => {
    const store = useApplicationsStore()
    store.uninstallCatalog = catalogOf([entry('A'), entry('B')]) as ApplicationUninstallCatalog
    store.uninstallPlan = plan(['application-A'])
    shell.answer('execute_application_uninstall_batch', () =>
      result([{ applicationId: 'application-A', actions: [{ status: 'completed', kind: 'nativeInstaller' }] }]),
    )
    await store.executePreparedUninstall()
    expect(shell.calls('execute_application_uninstall_batch')[0].args).toEqual({
      plan: plan(['application-A']),
      dryRun: false,
    })
    expect(store.uninstallCatalog?.candidates.map((c) => c.name)).toEqual(['B'])
    expect(store.uninstallLastResult).not.toBeNull()
    expect(store.uninstallPlan).toBeNull()
    await flush()
    expect(shell.calls('list_history')).toHaveLength(1)

    store.uninstallPlan = plan(['application-B'])
    shell.hold('execute_application_uninstall_batch')
    const running = store.executePreparedUninstall()
    await flush()
    shell.answer('cancel_application_uninstall_execution', () => null)
    await store.cancelUninstallExecution()
    shell.settle('execute_application_uninstall_batch', false, failure('operationCancelled'))
    await running
    expect(store.uninstallCancellationRevision).toBe(1)
    expect(store.uninstallPlan).toBeNull()
    expect(useAppStore().errorCode).toBeNull()

    // The same failure without a request to cancel is reported, and the plan stays.
    store.uninstallPlan = plan(['application-B'])
    shell.answer('execute_application_uninstall_batch', () => {
      throw failure('operationCancelled')
    })
    await store.executePreparedUninstall()
    expect(useAppStore().errorCode).toBe('operationCancelled')
    expect(store.uninstallPlan).not.toBeNull()
    expect(store.uninstallCancellationRevision).toBe(1)
  })
})

describe('application uninstall row', () => {
  const mountRow = (candidate: ApplicationUninstallCatalogEntry, expanded = true) => {
    const wrapper = mount(QvApplicationUninstallRow, {
      props: { candidate, selected: false, selectedComponentIds: [], expanded, busy: false, uninstallEnabled: true },
    })
    wrappers.push(wrapper)
    return wrapper
  }

  it('a Windows application asking for elevation is Ready and selectable; a macOS one is not and says why', () => {
    const windows = mountRow(entry('Win', { capability: 'requiresElevation' }))
    expect(windows.find('.uninstall-row-status').text()).toBe('Ready')
    expect(windows.find('.qv-result-checkbox').attributes('disabled')).toBeUndefined()
    expect(windows.find('.uninstall-row-uninstall').exists()).toBe(true)
    const mac = mountRow(entry('Mac', { capability: 'requiresElevation', platform: 'macosBundle' }))
    expect(mac.find('.uninstall-row-status').text()).toBe('Admin required')
    expect(mac.find('.qv-result-checkbox').attributes('disabled')).toBeDefined()
    expect(mac.find('.uninstall-row-notice').text()).toContain('requires administrator approval')
    const guarded = mountRow(entry('Guarded', { capability: 'protectedApplication' }))
    expect(guarded.find('.uninstall-row-status').text()).toBe('Uninstall unavailable')
    expect(guarded.find('.uninstall-row-notice').exists()).toBe(false)
  })

  it('labels a Windows Installer component and shows its execution mode; unknown size and date read as such', () => {
    const row = mountRow(entry('Msi', { installerKind: 'windowsMsi', totalBytes: 0 }))
    expect(row.find('.uninstall-component-label').text()).toBe('Windows Installer package')
    expect(row.find('.uninstall-component-path').text()).toBe('Usually requires no further action')
    expect(row.find('.uninstall-component .qv-result-checkbox').attributes('disabled')).toBeDefined()
    expect(row.find('.uninstall-row-size').text()).toBe('Unknown')
    expect(row.find('.uninstall-row-date').text()).toBe('Date unavailable')
  })
})

describe('application uninstall page', () => {
  const props = (fields: Record<string, unknown> = {}) => ({
    catalog: catalogOf([entry('A'), entry('B', { totalBytes: 0 })]) as ApplicationUninstallCatalog,
    scanning: false,
    cancelling: false,
    progress: null,
    executionProgress: null,
    plan: null,
    preview: null,
    lastResult: null,
    preparing: false,
    executing: false,
    cancellingExecution: false,
    cancellationRevision: 0,
    ...fields,
  })

  it('on Windows shows four chips; prepares the row uninstall at once; closing while preparing cancels with a notice', async () => {
    let accept = false
    const wrapper: VueWrapper = mount(QvApplicationUninstallPage, {
      props: {
        ...props(),
        // The store marks the preparation at once when it takes the request.
        onPrepare: () => {
          if (accept) void wrapper.setProps({ preparing: true })
        },
      },
      attachTo: document.body,
    })
    wrappers.push(wrapper)
    await flush()
    expect(wrapper.findAll('.uninstall-filter').map((chip) => chip.attributes('data-filter'))).toEqual(WINDOWS_FILTERS)
    // Largest first; the unknown size last.
    expect(wrapper.findAll('.uninstall-row').map((row) => row.attributes('data-application-id'))).toEqual([
      'application-A',
      'application-B',
    ])
    const uninstallB = () =>
      wrapper.find('.uninstall-row[data-application-id="application-B"] .uninstall-row-uninstall').trigger('click')
    // Refused before it started (the shell's busy guard): the dialog does not wait for an answer that never comes.
    await uninstallB()
    expect(wrapper.emitted('prepare')?.[0]).toEqual([
      [{ applicationId: 'application-B', componentIds: ['component-B'] }],
    ])
    await flush()
    expect(document.querySelector('.qv-destructive-dialog')).toBeNull()
    accept = true
    await uninstallB()
    await flush()
    expect(document.body.textContent).toContain('Checking selected apps')
    ;(document.querySelector('.qv-destructive-dialog-footer button') as HTMLButtonElement).click()
    await flush()
    expect(wrapper.emitted('cancelPlan')).toHaveLength(1)
    expect(document.querySelector('.qv-destructive-dialog')).toBeNull()
  })

  it('a result with a cancelled application shows only the stopped toast; otherwise a warning names what failed', async () => {
    const info = vi.spyOn(toast, 'info')
    const warning = vi.spyOn(toast, 'warning')
    const success = vi.spyOn(toast, 'success')
    const wrapper = mount(QvApplicationUninstallPage, { props: props() })
    wrappers.push(wrapper)
    const stopped = result(
      [
        { applicationId: 'application-A', actions: [{ status: 'cancelled', kind: 'nativeInstaller' }] },
        { applicationId: 'application-B', actions: [{ status: 'failed', kind: 'nativeInstaller' }] },
      ],
      { failedItemCount: 1, failedApplicationCount: 1 },
    )
    await wrapper.setProps({ lastResult: stopped })
    expect(info).toHaveBeenCalledWith('Application uninstall stopped', {
      id: 'application-uninstall-result',
      description: 'Uninstalled 0 apps; QuillVane could not confirm 1 others',
    })
    expect(warning).not.toHaveBeenCalled()
    const partial = result(
      [{ applicationId: 'application-B', actions: [{ status: 'failed', kind: 'nativeInstaller' }] }],
      {
        failedItemCount: 1,
        failedApplicationCount: 1,
        affectedApplicationCount: 1,
        releasedBytes: 2048,
        restartRequired: true,
      },
    )
    await wrapper.setProps({ lastResult: partial })
    expect(warning).toHaveBeenCalledWith('Uninstall did not finish completely', {
      id: 'application-uninstall-result',
      description:
        'Uninstalled 1 apps and released 2.00 KB; 1 did not finish Windows reports that a restart is required to finish the change',
    })
    expect(success).not.toHaveBeenCalled()
  })

  it('shows the icons the loader resolves; an image that fails to load falls back to the artwork', async () => {
    ApplicationIconLoader.resetForTests()
    shell.answer('get_application_icons', (args) =>
      (args.paths as string[])
        .filter((p) => p.endsWith('a.ico'))
        .map((p) => ({ path: p, dataUrl: 'data:image/png;base64,AA==' })),
    )
    const catalog = catalogOf([
      entry('A', { iconPath: 'C:/a.ico', totalBytes: 300 }),
      entry('B', { iconPath: 'C:/b.ico', totalBytes: 200 }),
    ]) as ApplicationUninstallCatalog
    const wrapper = mount(QvApplicationUninstallPage, { props: props({ catalog }) })
    wrappers.push(wrapper)
    await vi.waitFor(() => expect(wrapper.findAll('.qv-application-icon-image')).toHaveLength(1))
    expect(shell.calls('get_application_icons')[0].args).toEqual({ paths: ['C:/a.ico', 'C:/b.ico'] })
    const image = wrapper.find('.uninstall-row[data-application-id="application-A"] .qv-application-icon-image')
    expect(image.attributes('src')).toBe('data:image/png;base64,AA==')
    await image.trigger('error')
    expect(wrapper.findAll('.qv-application-icon-image')).toHaveLength(0)
  })
})
