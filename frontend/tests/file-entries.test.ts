import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { i18n } from '../src/i18n'
import QvDelayedOperationWorkspace from '../src/storage/qv-delayed-operation-workspace.vue'
import QvFileEntryContextMenu from '../src/storage/qv-file-entry-context-menu.vue'
import QvFileCategoryFilter from '../src/storage/qv-file-category-filter.vue'
import QvFileTypeIcon from '../src/storage/qv-file-type-icon.vue'
import { LargeFileSorter } from '../src/storage/large-file-sorter'

let wrappers: VueWrapper[] = []
afterEach(() => {
  for (const wrapper of wrappers) wrapper.unmount()
  wrappers = []
  document.body.innerHTML = ''
  vi.useRealTimers()
})

describe('delayed operation workspace', () => {
  const frame = (active: boolean) => {
    const wrapper = mount(QvDelayedOperationWorkspace, {
      props: { active, mode: 'overlay' },
      slots: { default: () => h('p', { class: 'inside' }, 'working') },
    })
    wrappers.push(wrapper)
    return wrapper
  }

  it('shows nothing for an operation that ends within the delay, and the frame from the delay on otherwise', async () => {
    vi.useFakeTimers()
    const quick = frame(true)
    await vi.advanceTimersByTimeAsync(300)
    await quick.setProps({ active: false })
    await vi.advanceTimersByTimeAsync(1000)
    expect(quick.find('.inside').exists()).toBe(false)

    const slow = frame(true)
    await vi.advanceTimersByTimeAsync(499)
    expect(slow.find('.inside').exists()).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(slow.find('.inside').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(100)
    await slow.setProps({ active: false })
    expect(slow.find('.inside').exists()).toBe(false)
    // Turning active again restarts the delay.
    await slow.setProps({ active: true })
    await vi.advanceTimersByTimeAsync(400)
    expect(slow.find('.inside').exists()).toBe(false)
  })
})

describe('file entry context menu', () => {
  it('opens on the row with Open, Show in File Manager and Delete Permanently, honouring the disabled flags', async () => {
    const Host = defineComponent({
      setup:
        (_, { emit }) =>
        () =>
          h(
            QvFileEntryContextMenu,
            {
              openDisabled: true,
              onOpen: () => emit('open'),
              onReveal: () => emit('reveal'),
              onDelete: () => emit('delete'),
            },
            () => h('div', { class: 'row' }, 'a.bin'),
          ),
      emits: ['open', 'reveal', 'delete'],
    })
    const wrapper = mount(Host, { global: { plugins: [i18n] }, attachTo: document.body })
    wrappers.push(wrapper)
    await wrapper.get('.row').trigger('contextmenu', { clientX: 10, clientY: 10 })
    await vi.waitFor(() => expect(document.querySelectorAll('.qv-context-menu-item')).toHaveLength(3))
    const items = [...document.querySelectorAll<HTMLElement>('.qv-context-menu-item')]
    expect(items.map((item) => item.textContent?.trim())).toEqual([
      'Open',
      'Show in File Manager',
      'Delete Permanently',
    ])
    expect(items.map((item) => item.hasAttribute('data-disabled'))).toEqual([true, false, false])
    items[1].click()
    await vi.waitFor(() => expect(wrapper.emitted('reveal')).toHaveLength(1))
    expect(wrapper.emitted('open')).toBeUndefined()
  })
})

describe('file category filter and type icon', () => {
  it('emits the pressed option, also the active one, and marks only the active one', async () => {
    const wrapper = mount(QvFileCategoryFilter, {
      props: {
        modelValue: 'video',
        options: [
          { value: 'all', label: 'All', count: 3 },
          { value: 'video', label: 'Video', count: 1 },
        ],
      },
      global: { plugins: [i18n] },
    })
    wrappers.push(wrapper)
    expect(wrapper.findAll('[data-active="true"]').map((b) => b.attributes('data-value'))).toEqual(['video'])
    await wrapper.get('[data-value="video"]').trigger('click')
    await wrapper.get('[data-value="all"]').trigger('click')
    expect(wrapper.emitted('update:modelValue')).toEqual([['video'], ['all']])
  })

  it.each([
    ['.gitignore', 'other', ''],
    ['photo.JPG', 'image', 'JPG'],
    ['cache.sqlite3', 'data', ''],
    ['trailing.', 'other', ''],
  ])('gives %s the kind %s and the caption "%s"', (name, kind, caption) => {
    const wrapper = mount(QvFileTypeIcon, { props: { name } })
    wrappers.push(wrapper)
    expect(wrapper.attributes('data-kind')).toBe(kind)
    expect(
      wrapper.find('.qv-file-type-icon-caption').exists() ? wrapper.get('.qv-file-type-icon-caption').text() : '',
    ).toBe(caption)
  })
})

describe('large file sorter', () => {
  const entry = (name: string, modifiedAtMs: number | null) => ({
    name,
    path: `/${name}`,
    parentPath: '/',
    bytes: 1,
    modifiedAtMs,
  })

  it('puts 2 before 10 by name, counts a missing time as 0, and keeps equal entries in order both ways', () => {
    const names = (list: { name: string }[]) => list.map((item) => item.name)
    expect(names(LargeFileSorter.sorted([entry('f10', 1), entry('f2', 1)], 'name', 'ascending'))).toEqual(['f2', 'f10'])
    expect(names(LargeFileSorter.sorted([entry('a', 5), entry('b', null)], 'modified', 'ascending'))).toEqual([
      'b',
      'a',
    ])
    const same = [entry('x', 1), entry('y', 1)]
    expect(names(LargeFileSorter.sorted(same, 'bytes', 'descending'))).toEqual(['x', 'y'])
    expect(LargeFileSorter.selectionState([], new Set())).toEqual({ checked: false, indeterminate: false })
    expect(LargeFileSorter.updateSelection(['/b', '/a'], ['/c', '/b'], true)).toEqual(['/b', '/a', '/c'])
  })
})
