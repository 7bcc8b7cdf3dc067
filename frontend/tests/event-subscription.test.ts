import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { resetIpcForTests } from '../src/services/ipc'
import { useBackendEvent, withEventSubscription } from '../src/services/event-subscription'

// The shell's side: answers every call after a tick and can push events.
function installShell() {
  window.webkit = {
    messageHandlers: {
      quillvane: {
        postMessage(message: { kind: string; id: number; cmd: string }) {
          if (message.kind !== 'invoke') return
          setTimeout(() => {
            if (message.cmd === 'fail_me')
              window.__QUILLVANE_IPC__!.settle(message.id, false, { code: 'operationFailed' })
            else window.__QUILLVANE_IPC__!.settle(message.id, true, 'done')
          }, 0)
        },
      },
    },
  }
  return (event: string, payload: unknown) => window.__QUILLVANE_IPC__!.emit(event, payload)
}

afterEach(() => {
  resetIpcForTests()
  delete window.webkit
  delete window.__QUILLVANE_IPC__
})

describe('event subscriptions', () => {
  it('deliver progress only while the command runs, also when it fails', async () => {
    const emit = installShell()
    const seen: unknown[] = []
    const { invoke } = await import('../src/services/ipc')
    const answer = await withEventSubscription(
      'analysis-progress',
      (p) => seen.push(p),
      async () => {
        emit('analysis-progress', 1)
        return invoke('analyze_path', {})
      },
    )
    emit('analysis-progress', 2)
    expect(answer).toBe('done')
    await expect(
      withEventSubscription(
        'analysis-progress',
        (p) => seen.push(p),
        () => invoke('fail_me', {}),
      ),
    ).rejects.toEqual({ code: 'operationFailed' })
    emit('analysis-progress', 3)
    expect(seen).toEqual([1])
  })

  it('a component releases its subscription when it goes, even before it resolved', async () => {
    const emit = installShell()
    const seen: unknown[] = []
    const Listener = defineComponent({
      setup() {
        useBackendEvent('duplicate-files-groups', (p) => seen.push(p))
        return () => h('div')
      },
    })
    const early = mount(Listener)
    early.unmount()
    await Promise.resolve()
    await Promise.resolve()
    emit('duplicate-files-groups', 'after early unmount')

    const wrapper = mount(Listener)
    await Promise.resolve()
    await Promise.resolve()
    emit('duplicate-files-groups', 'mounted')
    wrapper.unmount()
    emit('duplicate-files-groups', 'after unmount')
    expect(seen).toEqual(['mounted'])
  })
})
