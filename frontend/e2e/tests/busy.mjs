import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeSandbox, startBackEnd, topDir } from '../harness.mjs'
import { appStore, harness, openAt, shotDir } from '../shared.mjs'

// The test-only shim that holds directory reading in one folder until a gate
// file exists (docs/testing.md); built with the tests, never with the program.
const SHIM = process.env.QUILLVANE_SLOW_FS_LIBRARY || path.join(topDir, 'build', 'tests', 'libquillvane_slow_fs.so')

async function waitForFile(file, limitMs = 30_000) {
  const end = Date.now() + limitMs
  while (!fs.existsSync(file)) {
    if (Date.now() > end) throw new Error(`${path.basename(file)} did not appear`)
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
}

/** Waits for a line of the served program's log file (written line by line). */
async function waitForLog(sandbox, text, limitMs = 10_000) {
  const file = path.join(sandbox.dirs.data, 'app.quillvane.desktop', 'logs', 'QuillVane.log')
  const read = () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '')
  const end = Date.now() + limitMs
  while (!read().includes(text)) {
    if (Date.now() > end) throw new Error(`no log line with "${text}" in:\n${read().slice(-2000)}`)
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
  return read()
}

describe('busy disk tasks', () => {
  it('a running analysis makes the served program refuse a second disk task, and the shell shows the busy banner', async (t) => {
    if (!harness.served || !fs.existsSync(SHIM)) return t.skip('needs the served program and the slow file-system shim')
    const sandbox = makeSandbox()
    const tree = path.join(sandbox.dirs.home, 'tree')
    const held = path.join(tree, 'held')
    const gate = path.join(tree, 'gate')
    for (const folder of ['held/inner', 'other']) fs.mkdirSync(path.join(tree, folder), { recursive: true })
    fs.writeFileSync(path.join(held, 'inner', 'data.bin'), Buffer.alloc(4096))
    fs.writeFileSync(path.join(tree, 'other', 'data.bin'), Buffer.alloc(4096))

    const server = await startBackEnd(sandbox, { LD_PRELOAD: SHIM, QUILLVANE_SLOW_FS_DIR: held, QUILLVANE_SLOW_FS_GATE: gate })
    assert.ok(server, 'the served program did not start with the shim')
    let page
    try {
      let problems
      ;({ page, problems } = await openAt(server.url))
      await page.waitForSelector('.app-shell')

      // The page's own transport carries both tasks, as a tool page's store would.
      await page.evaluate(() => {
        const token = new URLSearchParams(location.hash.slice(1)).get('token')
        window.__call = (command, args) =>
          fetch(`/ipc/${encodeURIComponent(command)}`, {
            method: 'POST',
            headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
            body: JSON.stringify(args),
          }).then(async (response) => ({ status: response.status, body: await response.json() }))
      })
      await page.evaluate((held) => {
        // Not awaited: it runs until the gate opens.
        window.__analysis = window.__call('analyze_path', { path: held, refresh: true })
      }, held)
      await waitForFile(`${gate}.reached`)

      const other = path.join(tree, 'other')
      const refused = await page.evaluate((other) => window.__call('find_large_files', { path: other, minimumBytes: 0, refresh: true }), other)
      assert.deepEqual(refused, {
        status: 422,
        body: { code: 'operationBusy', details: { operation: 'find_large_files' }, retryable: true },
      })
      await waitForLog(sandbox, 'command_deferred operation=find_large_files reason=operation_busy')

      // The refusal reaches store `app` the way every store reports a failure.
      const store = await appStore(page)
      await store.evaluate((app, failure) => app.reportError(failure), refused.body)
      await page.waitForSelector('.error-toast')
      assert.deepEqual(
        await page.evaluate(() => ({
          role: document.querySelector('.error-toast').getAttribute('role'),
          title: document.querySelector('.error-toast-title').textContent.trim(),
          message: document.querySelector('.error-toast-message').textContent.trim(),
        })),
        {
          role: 'alert',
          title: 'Another disk task is running',
          message: 'To avoid slowing down your disk, wait for the current task to finish, or cancel it and try again',
        },
      )
      // Logged as deferred, not as a failure, through the program's log.
      const log = await waitForLog(sandbox, '[application-shell] operation_deferred')
      assert.equal(log.includes('[application-shell] operation_failed'), false)
      await page.screenshot({ path: path.join(shotDir, 'busy-banner.png') })

      // Any navigation closes the banner; the analysis goes on meanwhile.
      await page.click('.nav-item[data-page="analysis"]')
      await page.waitForSelector('.error-toast', { state: 'detached' })

      // Once the analysis ends, the next disk task runs.
      fs.writeFileSync(gate, '')
      assert.equal((await page.evaluate(() => window.__analysis)).status, 200)
      const next = await page.evaluate((other) => window.__call('find_large_files', { path: other, minimumBytes: 0, refresh: true }), other)
      assert.equal(next.status, 200)
      assert.deepEqual(problems.filter((problem) => !problem.includes('/ipc/find_large_files')), [])
    } finally {
      // A reader held in the shim would keep the program from ending.
      fs.writeFileSync(gate, '')
      await page?.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })
})
