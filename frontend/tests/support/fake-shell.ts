// A stand-in for the desktop shell's side of the IPC seam: it receives the
// page's messages through the WebKit handler and settles them through the
// bridge the page installs, exactly as the shell does by script evaluation.
// Commands with an answer settle on their own; the others wait for the test.

export interface ShellMessage {
  id: number
  cmd: string
  args: Record<string, unknown>
}

type Answer = (args: Record<string, unknown>) => unknown

export class FakeShell {
  readonly messages: ShellMessage[] = []
  private readonly waiting: ShellMessage[] = []
  private readonly answers = new Map<string, Answer>()

  constructor(answers: Record<string, Answer> = {}) {
    for (const [cmd, answer] of Object.entries(answers)) this.answers.set(cmd, answer)
    window.webkit = {
      messageHandlers: { quillvane: { postMessage: (message: unknown) => this.receive(message as ShellMessage) } },
    }
  }

  answer(cmd: string, answer: Answer): void {
    this.answers.set(cmd, answer)
  }

  /** Stops answering a command on its own: its calls wait for `settle`. */
  hold(cmd: string): void {
    this.answers.delete(cmd)
  }

  calls(cmd: string): ShellMessage[] {
    return this.messages.filter((message) => message.cmd === cmd)
  }

  /** Settles the oldest waiting call of the command. */
  settle(cmd: string, ok: boolean, payload: unknown): void {
    const index = this.waiting.findIndex((message) => message.cmd === cmd)
    if (index < 0) throw new Error(`no waiting call of ${cmd}`)
    const [message] = this.waiting.splice(index, 1)
    window.__QUILLVANE_IPC__?.settle(message.id, ok, payload)
  }

  /** Settles one given waiting call, whatever waits before it. */
  settleMessage(message: ShellMessage, ok: boolean, payload: unknown): void {
    const index = this.waiting.indexOf(message)
    if (index < 0) throw new Error(`call ${message.id} of ${message.cmd} is not waiting`)
    this.waiting.splice(index, 1)
    window.__QUILLVANE_IPC__?.settle(message.id, ok, payload)
  }

  emit(event: string, payload: unknown): void {
    window.__QUILLVANE_IPC__?.emit(event, payload)
  }

  remove(): void {
    delete window.webkit
    delete window.__QUILLVANE_IPC__
  }

  private receive(message: ShellMessage): void {
    this.messages.push(message)
    if (message.cmd === 'plugin:log|log') {
      queueMicrotask(() => window.__QUILLVANE_IPC__?.settle(message.id, true, null))
      return
    }
    const answer = this.answers.get(message.cmd)
    if (!answer) {
      this.waiting.push(message)
      return
    }
    queueMicrotask(() => {
      try {
        window.__QUILLVANE_IPC__?.settle(message.id, true, answer(message.args) ?? null)
      } catch (failure) {
        window.__QUILLVANE_IPC__?.settle(message.id, false, failure)
      }
    })
  }
}

/** Lets queued promise callbacks and microtasks run. */
export async function flush(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setTimeout(resolve, 0))
}
