import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import QvResultCheckbox from '../src/components/qv-result-checkbox.vue'
import QvResultRowAction from '../src/components/qv-result-row-action.vue'
import QvLoadMoreButton from '../src/components/qv-load-more-button.vue'
import QvPageShell from '../src/components/qv-page-shell.vue'
import QvOperationWorkspace from '../src/components/qv-operation-workspace.vue'
import QvResultWorkspace from '../src/components/qv-result-workspace.vue'
import QvEmptyState from '../src/components/qv-empty-state.vue'
import QvOperationProgress from '../src/components/qv-operation-progress.vue'
import QvDestructiveActionDialog from '../src/components/qv-destructive-action-dialog.vue'
import QvSelectionActionBar from '../src/components/qv-selection-action-bar.vue'
import QvApplicationIcon from '../src/components/qv-application-icon.vue'
import QvIcon from '../src/components/qv-icon.vue'
import QvIconQuillvane from '../src/components/qv-icon-quillvane.vue'
import QvMiddleEllipsis from '../src/components/qv-middle-ellipsis.vue'
import { IconNames } from '../src/services/byte-size-service'
import { ICON_NAMES } from '../src/icons/icon-names'
import type { OperationProgress } from '../src/types/ipc'

afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('qv-result-checkbox', () => {
  it('asks for the opposite state and keeps showing what its caller says', async () => {
    const wrapper = mount(QvResultCheckbox, { props: { checked: false }, attrs: { 'aria-label': 'Pick' } })
    const box = wrapper.get('[role="checkbox"]')
    expect(box.attributes('aria-label')).toBe('Pick')
    await box.trigger('click')
    expect(wrapper.emitted('update:checked')).toEqual([[true]])
    expect(box.attributes('aria-checked')).toBe('false')
    await box.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('update:checked')).toHaveLength(1)
  })

  it('shows the minus mark when both checked and indeterminate, and then asks for checked', async () => {
    const wrapper = mount(QvResultCheckbox, { props: { checked: true, indeterminate: true } })
    const box = wrapper.get('[role="checkbox"]')
    expect(box.attributes('aria-checked')).toBe('mixed')
    expect(wrapper.find('[data-icon="minus"]').exists()).toBe(true)
    await box.trigger('click')
    expect(wrapper.emitted('update:checked')).toEqual([[true]])
    await wrapper.setProps({ indeterminate: false })
    await box.trigger('click')
    expect(wrapper.emitted('update:checked')?.[1]).toEqual([false])
  })
})

describe('qv-result-row-action', () => {
  it('names itself by title without an aria label, and a disabled action emits nothing', async () => {
    const wrapper = mount(QvResultRowAction, { props: { title: 'Show in File Manager', disabled: true } })
    const button = wrapper.get('button')
    expect(button.attributes('aria-label')).toBe('Show in File Manager')
    expect(button.attributes('type')).toBe('button')
    await button.trigger('click')
    expect(wrapper.emitted('click')).toBeUndefined()
    await wrapper.setProps({ disabled: false, ariaLabel: 'Reveal' })
    await button.trigger('click')
    expect(button.attributes('aria-label')).toBe('Reveal')
    expect(wrapper.emitted('click')).toHaveLength(1)
  })
})

describe('qv-load-more-button', () => {
  it('adds the remaining label only when there is one and nothing is loading', async () => {
    const wrapper = mount(QvLoadMoreButton, { props: { remainingLabel: '12 files' } })
    expect(wrapper.text()).toBe('Show more · 12 files')
    await wrapper.setProps({ remainingLabel: '' })
    expect(wrapper.text()).toBe('Show more')
    await wrapper.setProps({ remainingLabel: '12 files', loading: true })
    expect(wrapper.text()).toBe('Processing')
    await wrapper.get('button').trigger('click')
    expect(wrapper.emitted('loadMore')).toHaveLength(1)
  })
})

describe('page frame and workspaces', () => {
  it('renders only the parts it is given', () => {
    const bare = mount(QvPageShell, { props: { title: 'Large File Cleanup', subtitle: '' }, slots: { default: 'x' } })
    expect(bare.find('.qv-page-shell-actions').exists()).toBe(false)
    expect(bare.find('.qv-page-shell-footer').exists()).toBe(false)
    expect(bare.find('.qv-page-shell-subtitle').exists()).toBe(false)
    expect(bare.get('h1').text()).toBe('Large File Cleanup')

    const full = mount(QvPageShell, {
      props: { title: 'T', subtitle: 'plain', contentMode: 'workspace' },
      slots: { subtitle: '<p class="own">own</p>', actions: '<button>a</button>', footer: 'f', default: 'x' },
    })
    expect(full.find('.qv-page-shell-subtitle').exists()).toBe(false)
    expect(full.find('.own').exists()).toBe(true)
    expect(full.find('.qv-page-shell-footer').exists()).toBe(true)
    expect(full.get('.qv-page-shell').attributes('data-has-footer')).toBe('true')

    const workspace = mount(QvResultWorkspace, { slots: { default: 'body' } })
    expect(workspace.findAll('.qv-result-workspace > div')).toHaveLength(1)
  })

  it('an operation workspace of any mode but "workspace" is an overlay', () => {
    for (const mode of ['overlay', 'sideways']) {
      const wrapper = mount(QvOperationWorkspace, { props: { mode }, attrs: { role: 'status' } })
      expect(wrapper.find('.qv-operation-workspace-overlay').attributes('role')).toBe('status')
    }
    expect(mount(QvOperationWorkspace).find('.qv-result-workspace').exists()).toBe(true)
  })

  it('the empty state sizes its icon by form', () => {
    const full = mount(QvEmptyState, { props: { iconName: IconNames.analysis, title: 't', description: 'd' } })
    expect(full.get('svg').attributes('width')).toBe('36')
    expect(full.find('.qv-empty-state-actions').exists()).toBe(false)
    const compact = mount(QvEmptyState, { props: { iconName: 'search', title: 't', description: 'd', compact: true } })
    expect(compact.get('svg').attributes('width')).toBe('28')
  })
})

const sample = (over: Partial<OperationProgress> = {}): OperationProgress => ({
  operationId: 1,
  currentStage: 'analyzing',
  currentPath: '/home/me/.cache/x',
  itemsScanned: 1234,
  bytesScanned: 1024,
  completedSteps: 0,
  totalSteps: 0,
  foundItems: 0,
  foundBytes: 0,
  elapsedMs: 0,
  ...over,
})

describe('qv-operation-progress', () => {
  const base = { title: 'Analyzing', pathLabel: 'Scanning', preparingText: 'Preparing…', hint: 'h', iconName: 'scan' }
  const counters = (wrapper: ReturnType<typeof mount>) =>
    wrapper.findAll('.qv-operation-progress-counter-value').map((node) => node.text())

  it('before any event shows the preparing text, zero counters and a clock that runs', async () => {
    vi.useFakeTimers()
    const wrapper = mount(QvOperationProgress, { props: { ...base, progress: null } })
    expect(wrapper.get('.qv-operation-progress-current').text()).toBe('Preparing…')
    expect(counters(wrapper)).toEqual(['0', '0 B', '0 sec'])
    expect(wrapper.find('.qv-operation-progress-meta').text()).toBe('Scanning')
    await vi.advanceTimersByTimeAsync(3000)
    expect(counters(wrapper)[2]).toBe('3 sec')
    wrapper.unmount()
  })

  it('keeps its clock against older events and restarts it for a new operation', async () => {
    vi.useFakeTimers()
    const wrapper = mount(QvOperationProgress, { props: { ...base, progress: sample({ elapsedMs: 10_000 }) } })
    expect(counters(wrapper)[2]).toBe('10 sec')
    await vi.advanceTimersByTimeAsync(2000)
    await wrapper.setProps({ progress: sample({ elapsedMs: 9_000 }) })
    expect(counters(wrapper)[2]).toBe('12 sec')
    await wrapper.setProps({ progress: sample({ operationId: 2, elapsedMs: 0 }) })
    expect(counters(wrapper)[2]).toBe('0 sec')
    wrapper.unmount()
  })

  it('enters step mode only with a step total, and caps the bar at 100 %', async () => {
    const wrapper = mount(QvOperationProgress, {
      props: { ...base, progress: sample({ totalSteps: 0, completedSteps: 3 }) },
    })
    expect(wrapper.find('.qv-operation-progress-bar-step').exists()).toBe(false)
    await wrapper.setProps({
      progress: sample({ totalSteps: 4, completedSteps: 9 }),
      itemsLabel: 'Rules',
      bytesLabel: 'Bytes',
    })
    expect(wrapper.get('.qv-operation-progress-bar-step').attributes('style')).toContain('width: 100%')
    expect(counters(wrapper).slice(0, 3)).toEqual(['9 / 4', '1,234', '1.00 KB'])
    const labels = wrapper.findAll('.qv-operation-progress-counter-label').map((node) => node.text())
    expect(labels).toEqual(['Check progress', 'Rules', 'Bytes', 'Elapsed'])
    expect(wrapper.get('[role="status"]').text()).toBe('9 of 4 checks complete, 1,234 files scanned, 1.00 KB scanned')
    await wrapper.setProps({ showStepProgress: false })
    expect(wrapper.find('.qv-operation-progress-bar-step').exists()).toBe(false)
    await wrapper.setProps({ showTraversalDetails: false })
    expect(wrapper.find('.qv-operation-progress-path').exists()).toBe(false)
    expect(wrapper.find('.qv-operation-progress-counters').exists()).toBe(false)
    expect(wrapper.get('.qv-operation-progress-elapsed-line').text()).toBe('0 sec')
  })
})

describe('qv-selection-action-bar', () => {
  it('disables both buttons while disabled or busy', async () => {
    const wrapper = mount(QvSelectionActionBar, {
      props: {
        selectedLabel: 's',
        selectedValue: '2 files',
        spaceLabel: 'x',
        spaceValue: '1 GB',
        clearLabel: 'Clear',
        actionLabel: 'Delete',
        disabled: true,
      },
    })
    expect(wrapper.findAll('button').map((b) => b.attributes('disabled'))).toEqual(['', ''])
    await wrapper.setProps({ disabled: false, busy: true })
    expect(wrapper.findAll('button').every((b) => b.attributes('disabled') !== undefined)).toBe(true)
    await wrapper.setProps({ busy: false })
    await wrapper.findAll('button')[1].trigger('click')
    expect(wrapper.emitted('action')).toHaveLength(1)
  })
})

describe('qv-destructive-action-dialog', () => {
  const props = {
    open: true,
    title: 'Delete the selected files permanently?',
    description: 'd',
    summaryLabel: '2 files',
    summaryValue: '1.00 GB',
    cancelLabel: 'Cancel',
    confirmLabel: 'Delete Permanently',
  }
  const buttons = () =>
    [...document.body.querySelectorAll('.qv-destructive-dialog-footer button')] as HTMLButtonElement[]

  it('refuses to close while busy and never closes itself after confirm', async () => {
    const wrapper = mount(QvDestructiveActionDialog, { props: { ...props, busy: true }, attachTo: document.body })
    await flushPromises()
    expect(document.body.querySelector('.qv-dialog-close')).toBeNull()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    buttons()[0].click()
    await nextTick()
    expect(wrapper.emitted('update:open')).toBeUndefined()
    expect(buttons().every((button) => button.disabled)).toBe(true)

    await wrapper.setProps({ busy: false })
    await flushPromises()
    buttons()[1].click()
    await nextTick()
    expect(wrapper.emitted('confirm')).toHaveLength(1)
    expect(wrapper.emitted('update:open')).toBeUndefined()
    buttons()[0].click()
    await nextTick()
    expect(wrapper.emitted('update:open')).toEqual([[false]])
    wrapper.unmount()
  })

  it('while loading shows the loading label and keeps cancel usable', async () => {
    const wrapper = mount(QvDestructiveActionDialog, {
      props: { ...props, loading: true, loadingLabel: 'Preparing…', note: '' },
      attachTo: document.body,
    })
    await flushPromises()
    expect(document.body.querySelector('.qv-destructive-dialog-summary-text')?.textContent).toBe('Preparing…')
    expect(document.body.querySelector('.qv-destructive-dialog-note')).toBeNull()
    const [cancel, confirm] = buttons()
    expect([cancel.disabled, confirm.disabled]).toEqual([false, true])
    wrapper.unmount()
  })
})

describe('icons', () => {
  it('draws every registered name and resolves the role aliases', () => {
    expect(ICON_NAMES).toHaveLength(127)
    expect(Object.keys(IconNames)).toHaveLength(129)
    expect(IconNames.analysis).toBe('chartPie')
    expect(IconNames.sparkles).toBeUndefined()
    for (const name of ICON_NAMES) {
      const wrapper = mount(QvIcon, { props: { name } })
      expect(wrapper.find('.qv-icon-unknown').exists(), name).toBe(false)
      expect(wrapper.html(), name).toMatch(/<(path|circle|rect|line|polyline|polygon|ellipse)\b|qv-icon-github/)
    }
  })

  it('draws a role name as the glyph it stands for', () => {
    for (const role of ['analysis', 'duplicateFiles', 'largeFiles', 'cleanup']) {
      const byRole = mount(QvIcon, { props: { name: role } }).find('svg')
      const byGlyph = mount(QvIcon, { props: { name: IconNames[role] } }).find('svg')
      expect(byRole.exists(), role).toBe(true)
      expect(byRole.element.innerHTML, role).toBe(byGlyph.element.innerHTML)
    }
  })

  it('application icons size their artwork and fallback by platform', () => {
    const registry = mount(QvApplicationIcon, { props: { platform: 'windowsRegistry' } })
    expect(registry.get('.qv-icon-windows-executable').attributes('width')).toBe('26')
    expect(registry.get('.qv-application-icon').attributes('data-plain')).toBe('true')
    const bundle = mount(QvApplicationIcon)
    expect(bundle.get('[data-icon="application"]').attributes('width')).toBe('20')
    expect(bundle.get('.qv-application-icon').attributes('data-plain')).toBe('false')
    const image = mount(QvApplicationIcon, {
      props: { src: 'data:image/png;base64,AA==', platform: 'windowsRegistry' },
    })
    expect(image.get('img').attributes('width')).toBe('31')
  })

  it('the product logo is decorative unless asked otherwise', () => {
    const decorative = mount(QvIconQuillvane)
    expect(decorative.get('img').attributes()).toMatchObject({ alt: '', 'aria-hidden': 'true', width: '32' })
    const named = mount(QvIconQuillvane, { props: { decorative: false } })
    expect(named.get('img').attributes('alt')).toBe('QuillVane')
    expect(named.get('img').attributes('aria-hidden')).toBeUndefined()
  })

  it('the middle ellipsis keeps the full text as its tooltip', () => {
    const text = 'C:\\Users\\me\\Documents\\very-long-report-name-2025.pdf'
    const wrapper = mount(QvMiddleEllipsis, { props: { text, tailLength: 12 } })
    expect(wrapper.attributes('title')).toBe(text)
    expect(wrapper.get('.qv-middle-ellipsis-tail').text()).toBe('ame-2025.pdf')
  })
})
