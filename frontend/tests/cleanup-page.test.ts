import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { optionalLookup, setLocale } from '../src/i18n'
import QvCleanupPage from '../src/cleanup/qv-cleanup-page.vue'
import QvCleanupPlanDialog from '../src/cleanup/qv-cleanup-plan-dialog.vue'
import QvCleanupResultDialog from '../src/cleanup/qv-cleanup-result-dialog.vue'
import QvCleanupRuleGroups from '../src/cleanup/qv-cleanup-rule-groups.vue'
import { CleanupPresenter } from '../src/cleanup/cleanup-presenter'
import type { CleanupRuleSummary, PresentedCleanupRule, PresentedCleanupScan } from '../src/cleanup/records'

const DISK = { name: 'root', mountPoint: '/', totalBytes: 100, availableBytes: 40, usedBytes: 60 }
const rule = (ruleId: string, fields: Partial<CleanupRuleSummary> = {}): PresentedCleanupRule =>
  CleanupPresenter.rule(
    {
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
      sources: [],
      sourceCount: 0,
      sourcesTruncated: false,
      ...fields,
    },
    optionalLookup,
  )
const scanOf = (rules: PresentedCleanupRule[]): PresentedCleanupScan => ({
  scannedAtMs: 1,
  disk: DISK,
  rules,
  warningCount: 0,
  safeBytes: 0,
  reclaimableBytes: 0,
})

let wrappers: VueWrapper[] = []
beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en-US')
})
afterEach(() => {
  for (const wrapper of wrappers) wrapper.unmount()
  wrappers = []
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

function page(props: Record<string, unknown>) {
  const wrapper = mount(QvCleanupPage, {
    attachTo: document.body,
    props: {
      busy: false,
      disk: DISK,
      scan: null,
      selectedRuleIds: [],
      sourceSelections: [],
      selectedBytes: 0,
      result: null,
      leftovers: null,
      leftoverResult: null,
      scanningLeftovers: false,
      deletingLeftovers: false,
      progress: null,
      operation: 'idle',
      loadingMessage: 'Analyzing reclaimable content…',
      ...props,
    },
  })
  wrappers.push(wrapper)
  return wrapper
}

describe('the cleanup page', () => {
  it('shows a scan whose rules are all not selectable with no item found and Clean disabled', async () => {
    const wrapper = page({ scan: scanOf([rule('system.user-temp', { selectable: false })]) })
    await flushPromises()
    await vi.dynamicImportSettled()
    await flushPromises()
    expect(wrapper.find('.qv-result-summary').text()).toContain('Found 0 cleanable items')
    expect(wrapper.find('.qv-cleanup-note').text()).toContain('no cleanable content was found')
    expect(wrapper.find('.qv-selection-action-bar-action').attributes('disabled')).toBeDefined()
  })

  it('keeps Clean disabled while the selected rules hold 0 bytes', async () => {
    const wrapper = page({
      scan: scanOf([rule('dev.npm-cache', { bytes: 0, group: 'development' })]),
      selectedRuleIds: ['dev.npm-cache'],
    })
    await vi.dynamicImportSettled()
    await flushPromises()
    expect(wrapper.find('.qv-selection-action-bar-action').attributes('disabled')).toBeDefined()
  })

  it('chooses all by emptying first, then selecting every selectable rule', async () => {
    const wrapper = page({
      scan: scanOf([rule('a'), rule('b', { recommendedSelected: false }), rule('c', { selectable: false })]),
      selectedRuleIds: ['a'],
    })
    await vi.dynamicImportSettled()
    await flushPromises()
    await wrapper.find('select[name="cleanup-selection-mode"]').setValue('all')
    expect(wrapper.emitted('selectAll')).toEqual([
      [['a', 'b'], false],
      [['a', 'b'], true],
    ])
  })
})

describe('the plan dialog', () => {
  it('lists equal rows in scan order with the leftovers last, and names the apps to close', async () => {
    const wrapper = mount(QvCleanupPlanDialog, {
      attachTo: document.body,
      props: {
        modelValue: true,
        busy: false,
        rules: [
          rule('dev.npm-cache', { bytes: 5 }),
          rule('browser.chrome-cache', { bytes: 5, requiresAppClose: true, runningProcesses: ['chrome.exe'] }),
          rule('dev.pip-cache', { bytes: 9 }),
        ],
        selectedBytes: 24,
        selectedItemCount: 4,
        leftoverItemCount: 2,
        leftoverApplicationCount: 1,
        leftoverBytes: 5,
      },
    })
    wrappers.push(wrapper)
    await flushPromises()
    const keys = [...document.querySelectorAll('.qv-cleanup-plan-row')].map((row) => (row as HTMLElement).dataset.key)
    expect(keys).toEqual([
      'rule:dev.pip-cache',
      'rule:dev.npm-cache',
      'rule:browser.chrome-cache',
      'application-leftovers',
    ])
    expect(document.querySelector('.qv-cleanup-plan-warning')?.textContent).toContain('close: chrome.exe')
  })
})

describe('the result dialog', () => {
  const leftover = (status: string) => ({
    dryRun: false,
    expectedBytes: 4,
    releasedBytes: 4,
    affectedItemCount: 1,
    failedItemCount: 0,
    historySaved: true,
    actions: [{ candidateId: 'x', status, releasedBytes: 4 }],
  })

  it('reads cancelled from a cancelled leftover action, and shows the failed figure only with failures', async () => {
    const result = CleanupPresenter.cleanupResult(
      {
        planId: 'p',
        planHash: 'h',
        expectedBytes: 10,
        releasedBytes: 10,
        affectedItemCount: 2,
        failedItemCount: 1,
        dryRun: false,
        historySaved: true,
        record: { outcome: 'completed' },
        actions: [
          { ruleId: 'dev.npm-cache', status: 'partial', releasedBytes: 10, affectedItemCount: 2, failedItemCount: 1 },
        ],
      },
      optionalLookup,
    )
    const wrapper = mount(QvCleanupResultDialog, {
      attachTo: document.body,
      props: { modelValue: true, result, leftoverResult: leftover('cancelled') },
    })
    wrappers.push(wrapper)
    await flushPromises()
    expect(document.querySelector('.qv-cleanup-result-title')?.textContent).toBe('Cleanup cancelled')
    expect(document.querySelector('[data-figure="failed"]')?.textContent).toContain('1')
    expect(document.querySelector('[data-figure="space"]')?.textContent).toContain('14')
    expect(
      document.querySelector('.qv-cleanup-result-row[data-key="cleanup:dev.npm-cache"]')?.getAttribute('data-failed'),
    ).toBe('true')
    await wrapper.setProps({ result: null, leftoverResult: leftover('completed') })
    expect(document.querySelector('.qv-cleanup-result-title')?.textContent).toBe('Cleanup complete')
    expect(document.querySelector('[data-figure="failed"]')).toBeNull()
  })

  it('never opens without a result', async () => {
    const wrapper = mount(QvCleanupResultDialog, {
      attachTo: document.body,
      props: { modelValue: true, result: null, leftoverResult: null },
    })
    wrappers.push(wrapper)
    await flushPromises()
    expect(document.querySelector('.qv-cleanup-result-dialog')).toBeNull()
  })
})

describe('the rule list', () => {
  const sources = Array.from({ length: 25 }, (_, i) => ({
    path: `/s/${i}`,
    bytes: 1,
    fileCount: 1,
    modifiedAtMs: null,
    blockReason: i === 0 ? ('requiresClose' as const) : null,
  }))
  const list = (props: Record<string, unknown> = {}) => {
    const wrapper = mount(QvCleanupRuleGroups, {
      props: {
        busy: false,
        leftovers: null,
        rules: [
          rule('dev.npm-cache', { group: 'development', sources, sourceCount: 25, bytes: 25 }),
          rule('system.user-temp'),
        ],
        selectedLeftoverIds: [],
        selectedRuleIds: ['dev.npm-cache'],
        sourceSelections: [],
        ...props,
      },
    })
    wrappers.push(wrapper)
    return wrapper
  }

  it('opens a lone rule, pages its sources 10 then all, and shows a blocked source unchecked', async () => {
    const wrapper = list()
    await wrapper.find('[data-category="development"]').trigger('click')
    await flushPromises()
    expect(wrapper.findAll('.qv-cleanup-source')).toHaveLength(10)
    expect(wrapper.find('.qv-cleanup-source[data-blocked="true"] [role="checkbox"]').attributes('aria-checked')).toBe(
      'false',
    )
    await wrapper.find('.qv-load-more-button, .qv-cleanup-sources button:last-child').trigger('click')
    expect(wrapper.findAll('.qv-cleanup-source')).toHaveLength(25)
    await wrapper.find('[data-category="system"]').trigger('click')
    await wrapper.find('[data-category="development"]').trigger('click')
    await flushPromises()
    expect(wrapper.findAll('.qv-cleanup-source')).toHaveLength(10)
  })

  it('mounts a large category in batches, so a scan with every rule found does not block a frame', async () => {
    const many = Array.from({ length: 100 }, (_, i) =>
      rule(`app.rule-${String(i).padStart(3, '0')}`, { group: 'application', bytes: 1000 - i }),
    )
    const wrapper = list({ rules: many, selectedRuleIds: [] })
    await flushPromises()
    const first = wrapper.findAll('.qv-cleanup-card').length
    expect(first).toBeLessThan(100)
    // Frames come slowly on a loaded machine; what counts is that the first one held fewer.
    await vi.waitFor(() => expect(wrapper.findAll('.qv-cleanup-card')).toHaveLength(100), { timeout: 5000 })
    expect(wrapper.find('.qv-cleanup-card').attributes('data-rule-id')).toBe('app.rule-000')
  })
})
