import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeSandbox, startBackEnd, topDir } from '../harness.mjs'
import { chooseScopeFolder, harness, openAt, shotDir } from '../shared.mjs'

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
  it('a running analysis keeps the other storage pages from starting, in this window by the shell and in another by the served program', async (t) => {
    if (!harness.served || !fs.existsSync(SHIM)) return t.skip('needs the served program and the slow file-system shim')
    const sandbox = makeSandbox()
    const tree = path.join(sandbox.dirs.home, 'tree')
    const held = path.join(tree, 'held')
    const other = path.join(sandbox.dirs.home, 'other')
    const gate = path.join(sandbox.dirs.home, 'gate')
    fs.mkdirSync(path.join(held, 'inner'), { recursive: true })
    fs.mkdirSync(other, { recursive: true })
    fs.writeFileSync(path.join(held, 'inner', 'data.bin'), Buffer.alloc(4096))
    fs.writeFileSync(path.join(other, 'data.bin'), Buffer.alloc(4096))

    const server = await startBackEnd(sandbox, {
      LD_PRELOAD: SHIM,
      QUILLVANE_SLOW_FS_DIR: held,
      QUILLVANE_SLOW_FS_GATE: gate,
    })
    assert.ok(server, 'the served program did not start with the shim')
    const pages = []
    try {
      const first = await openAt(server.url)
      pages.push(first.page)
      const page = first.page
      await page.click('.nav-item[data-page="analysis"]')
      await chooseScopeFolder(page, 'analysis', tree)
      await page.click('.content-page[data-page="analysis"] .qv-empty-state button')
      await waitForFile(`${gate}.reached`)
      assert.equal(await page.getAttribute('.nav-item[data-page="analysis"]', 'aria-busy'), 'true')

      // In this window the shell refuses before anything is sent.
      await page.click('.nav-item[data-page="large-files"]')
      await chooseScopeFolder(page, 'large-files', other)
      await page.click('.content-page[data-page="large-files"] .qv-empty-state button')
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
      await page.screenshot({ path: path.join(shotDir, 'busy-banner.png') })
      const log = await waitForLog(sandbox, '[application-shell] operation_deferred')
      assert.equal(log.includes('operation=find_large_files'), false)
      assert.equal(log.includes('[application-shell] operation_failed'), false)

      // Another window knows nothing of the analysis: the served program refuses.
      const second = await openAt(server.url)
      pages.push(second.page)
      await second.page.click('.nav-item[data-page="duplicate-files"]')
      await chooseScopeFolder(second.page, 'duplicate-files', other)
      await second.page.click('.content-page[data-page="duplicate-files"] .qv-empty-state button')
      await second.page.waitForSelector('.error-toast-title:text("Another disk task is running")')
      await waitForLog(sandbox, 'command_deferred operation=find_duplicate_files reason=operation_busy')

      // Any navigation closes the banner; once the analysis ends the next task runs.
      await page.click('.nav-item[data-page="analysis"]')
      await page.waitForSelector('.error-toast', { state: 'detached' })
      fs.writeFileSync(gate, '')
      await page.waitForSelector('.content-page[data-page="analysis"] .analysis-tile')
      await page.click('.nav-item[data-page="large-files"]')
      await page.click('.content-page[data-page="large-files"] .qv-empty-state button')
      await page.waitForSelector('.content-page[data-page="large-files"] .qv-result-summary')
      assert.deepEqual(first.problems, [])
      assert.deepEqual(
        second.problems.filter((problem) => !problem.includes('/ipc/find_duplicate_files')),
        [],
      )
    } finally {
      // A reader held in the shim would keep the program from ending.
      fs.writeFileSync(gate, '')
      for (const page of pages) await page.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })
})
