import { invoke, listen, transportKind, type Unlisten } from '../services/ipc'
import { FrontendLogger } from '../services/logger-service'

const SCOPE = 'application-window'
const WINDOW = { label: 'main' }
export const WINDOW_RESIZED_EVENT = 'window-resized'
export const DRAG_REGION_ATTRIBUTE = 'data-qv-drag-region'

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

async function run(command: string, success: string, failure: string): Promise<void> {
  try {
    await invoke(`plugin:window|${command}`, WINDOW)
    FrontendLogger.info(SCOPE, success)
  } catch (error) {
    FrontendLogger.error(SCOPE, failure, { error: errorText(error) })
  }
}

export class WindowController {
  static showAfterMount(): Promise<void> {
    return run('show', 'main_window_shown', 'main_window_show_failed')
  }
  static minimize(): Promise<void> {
    return run('minimize', 'main_window_minimized', 'main_window_minimize_failed')
  }
  static toggleMaximize(): Promise<void> {
    return run('toggle_maximize', 'main_window_maximize_toggled', 'main_window_maximize_toggle_failed')
  }
  static close(): Promise<void> {
    return run('close', 'main_window_close_requested', 'main_window_close_failed')
  }

  /** Reports the maximised state now and after every resize; resolves to the release. */
  static async observeMaximized(callback: (maximized: boolean) => void): Promise<Unlisten> {
    let disposed = false
    const read = async () => {
      try {
        const maximized = await invoke<boolean>('plugin:window|is_maximized', WINDOW)
        if (!disposed) callback(maximized === true)
      } catch (error) {
        FrontendLogger.error(SCOPE, 'main_window_maximize_state_read_failed', { error: errorText(error) })
      }
    }
    let release: Unlisten | null = null
    try {
      release = await listen(WINDOW_RESIZED_EVENT, () => void read())
      FrontendLogger.info(SCOPE, 'main_window_maximize_observer_ready')
    } catch (error) {
      FrontendLogger.error(SCOPE, 'main_window_maximize_observer_failed', { error: errorText(error) })
    }
    await read()
    return () => {
      disposed = true
      release?.()
    }
  }

  /**
   * Inside the desktop window a primary press directly on an element carrying
   * the drag marker moves the window, and a double press toggles maximise. Only
   * the marked element itself counts, never its children.
   */
  static installDragRegions(target: Document = document): () => void {
    if (transportKind() !== 'webkit') return () => {}
    const onDown = (event: MouseEvent) => {
      if (event.button !== 0) return
      const element = event.target as Element | null
      if (!element || typeof element.hasAttribute !== 'function' || !element.hasAttribute(DRAG_REGION_ATTRIBUTE)) return
      if (event.detail === 2) {
        void WindowController.toggleMaximize()
        return
      }
      invoke('plugin:window|start_dragging', WINDOW).catch((error: unknown) => {
        FrontendLogger.error(SCOPE, 'main_window_drag_failed', { error: errorText(error) })
      })
    }
    target.addEventListener('mousedown', onDown)
    return () => target.removeEventListener('mousedown', onDown)
  }
}
