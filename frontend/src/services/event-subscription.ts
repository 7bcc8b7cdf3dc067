import { onBeforeUnmount, onMounted } from 'vue'
import { listen, type EventHandler, type Unlisten } from './ipc'

/**
 * Runs a command while subscribed to its progress event: subscribes first,
 * releases after the call has settled, whatever the outcome.
 */
export async function withEventSubscription<T, P>(
  event: string,
  handler: EventHandler<P>,
  call: () => Promise<T>,
): Promise<T> {
  const release = await listen<P>(event, handler)
  try {
    return await call()
  } finally {
    release()
  }
}

/**
 * Subscribes while the calling component is mounted. A subscription that
 * resolves only after the component is gone is released at once.
 */
export function useBackendEvent<P>(event: string, handler: EventHandler<P>): void {
  let release: Unlisten | null = null
  let unmounted = false
  onMounted(() => {
    void listen<P>(event, handler).then((unlisten) => {
      if (unmounted) unlisten()
      else release = unlisten
    })
  })
  onBeforeUnmount(() => {
    unmounted = true
    release?.()
    release = null
  })
}
