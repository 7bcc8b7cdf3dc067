import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { makeSandbox, startBackEnd, topDir } from '../harness.mjs'
import { harness, layoutFaults, openAt, shotDir } from '../shared.mjs'

const SHIM = path.join(topDir, 'build', 'tests', 'libquillvane_slow_fs.so')
const LANGUAGES = ['en-US', 'zh-CN', 'zh-TW', 'ja-JP']
const THEMES = ['light', 'dark']
const shown = '.content-page[data-page="cleanup"]'

/** The user's local application data in the sandbox's Wine prefix, where the cleanup rules look. */
function localAppData(sandbox) {
  const user = process.env.USER || os.userInfo().username
  return path.join(sandbox.dirs.wine, 'drive_c', 'users', user, 'AppData', 'Local')
}

/** Caches of three developer tools, and a folder no rule owns. */
const FIXTURE = {
  'npm-cache/_cacache/content/a.bin': 150_000,
  'npm-cache/_cacache/index/b.json': 50_000,
  'npm-cache/_logs/debug.log': 30_000,
  'pip/Cache/http/p.bin': 50_000,
  'go-build/aa/g.bin': 70_000,
  'Keepsakes/letter.txt': 9_000,
}
function writeFixture(root) {
  for (const [relative, bytes] of Object.entries(FIXTURE)) {
    const file = path.join(root, relative)
    fs.mkdirSync(path.dirname(file), { recursive: true })
    fs.writeFileSync(file, Buffer.alloc(bytes, 7))
  }
}
/**
 * The fixture and a recommended cache of some megabytes, so that the
 * selection-mode select shows a long value ("Smart recommendation · 11.9 MB").
 */
function writeShotFixture(root) {
  writeFixture(root)
  const file = path.join(root, 'uv', 'cache', 'wheels.bin')
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, Buffer.alloc(12_500_000, 7))
}
const present = (root) => Object.keys(FIXTURE).filter((relative) => fs.existsSync(path.join(root, relative)))
const bytesOnDisk = (root) =>
  present(root).reduce((sum, relative) => sum + fs.statSync(path.join(root, relative)).size, 0)

async function scan(page, button) {
  await page.click(`${shown} ${button} .qv-cleanup-scan-main`)
  await page.waitForSelector(`${shown} .qv-cleanup-category[data-category="development"]`)
  await page.click(`${shown} .qv-cleanup-category[data-category="development"]`)
  await page.waitForSelector(`${shown} .qv-cleanup-card[data-rule-id="dev.pip-cache"]`)
}

async function openPlan(page) {
  await page.click(`${shown} .qv-selection-action-bar-action`)
  await page.waitForSelector('.qv-cleanup-plan-dialog')
  return page.$$eval('.qv-cleanup-plan-row', (rows) => rows.map((row) => row.dataset.key))
}

async function history(page) {
  return page.evaluate(async () => {
    const token = new URLSearchParams(location.hash.slice(1)).get('token')
    const answer = await fetch('/ipc/list_history', {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: '{}',
    })
    return answer.json()
  })
}

describe('deep cleanup', () => {
  it('scans, cleans a group less one source through the plan, and stops a later run keeping what it had not reached', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    if (!fs.existsSync(SHIM)) return t.skip('needs the slow file-system shim (scripts/build)')
    const sandbox = makeSandbox()
    const local = localAppData(sandbox)
    writeFixture(local)
    // The held folder exists only once the second scan is done, so nothing waits before then.
    const held = path.join(local, 'npm-cache', '_cacache', 'zz-late')
    const gate = path.join(sandbox.root, 'gate')
    const server = await startBackEnd(sandbox, {
      LD_PRELOAD: SHIM,
      QUILLVANE_SLOW_FS_DIR: held,
      QUILLVANE_SLOW_FS_GATE: gate,
    })
    assert.ok(server, 'the served program did not start')
    const { page, problems } = await openAt(server.url)
    try {
      await page.waitForSelector(`${shown} .qv-empty-state`)
      await scan(page, '.qv-empty-state')
      const cards = await page.$$eval(`${shown} .qv-cleanup-card[data-rule-id]`, (nodes) =>
        nodes.map((node) => node.dataset.ruleId),
      )
      assert.deepEqual(cards, ['dev.npm-cache', 'dev.go-cache', 'dev.pip-cache'])
      assert.match(await page.textContent(`${shown} .qv-result-summary-title`), /Found 3 cleanable items/)

      // The whole group, then one source of the npm cache left out.
      await page.click(`${shown} .qv-cleanup-detail-header [role="checkbox"]`)
      await page.click(`${shown} .qv-cleanup-card[data-rule-id="dev.npm-cache"] .qv-cleanup-disclosure`)
      await page.click(`${shown} .qv-cleanup-card[data-rule-id="dev.npm-cache"] [role="checkbox"][aria-label*="_logs"]`)
      assert.equal(
        await page.getAttribute(
          `${shown} .qv-cleanup-card[data-rule-id="dev.npm-cache"] .qv-cleanup-card-head [role="checkbox"]`,
          'aria-checked',
        ),
        'mixed',
      )
      assert.equal(await page.inputValue(`${shown} select[name="cleanup-selection-mode"]`), 'manual')

      assert.deepEqual(await openPlan(page), ['rule:dev.npm-cache', 'rule:dev.go-cache', 'rule:dev.pip-cache'])
      const before = bytesOnDisk(local)
      await page.click('.qv-cleanup-plan-start')
      await page.waitForSelector('.qv-cleanup-result-dialog')
      const freed = before - bytesOnDisk(local)
      assert.equal(freed, 320_000)
      assert.equal(
        Number(await page.getAttribute('.qv-cleanup-result-figure[data-figure="space"]', 'data-bytes')),
        freed,
      )
      assert.equal(await page.textContent('.qv-cleanup-result-title'), 'Cleanup complete')
      await page.waitForSelector('[data-sonner-toast]:has-text("Cleanup complete")')
      // What was not chosen is still there.
      assert.deepEqual(present(local), ['npm-cache/_logs/debug.log', 'Keepsakes/letter.txt'])
      const records = await history(page)
      assert.ok(
        records.some((record) => record.category === 'deepCleanup' && record.releasedBytes === freed),
        'no history record of the run',
      )
      await page.click('.qv-cleanup-result-footer button')

      // Cleaned rules left the page; the one left-out source is what remains of npm.
      assert.deepEqual(
        await page.$$eval(`${shown} .qv-cleanup-card[data-rule-id]`, (nodes) =>
          nodes.map((node) => node.dataset.ruleId),
        ),
        ['dev.npm-cache'],
      )

      // A second run, held inside the npm cache: the go cache is done, the pip cache not reached.
      writeFixture(local)
      await scan(page, '.qv-page-shell-actions')
      fs.mkdirSync(path.join(held, 'inner'), { recursive: true })
      fs.writeFileSync(path.join(held, 'inner', 'late.bin'), Buffer.alloc(1000, 1))
      await page.click(`${shown} .qv-cleanup-detail-header [role="checkbox"]`)
      await openPlan(page)
      await page.click('.qv-cleanup-plan-start')
      const reached = `${gate}.reached`
      for (let i = 0; i < 300 && !fs.existsSync(reached); i += 1) await page.waitForTimeout(100)
      assert.ok(fs.existsSync(reached), 'the run never reached the held folder')
      await page.waitForSelector('.qv-cleanup-overlay-item[data-rule-id="dev.go-cache"][data-state="completed"]')
      await page.waitForSelector('.qv-cleanup-overlay-item[data-rule-id="dev.npm-cache"][data-state="active"]')
      assert.ok(Number(await page.getAttribute('.qv-cleanup-overlay-bar', 'aria-valuenow')) > 2)
      await page.screenshot({ path: path.join(shotDir, 'cleanup-overlay-held.png') })
      await page.click('.qv-cleanup-overlay-footer button')
      await page.click('.qv-destructive-dialog-confirm')
      await page.waitForSelector('.qv-cleanup-overlay-footer button[disabled]')
      fs.writeFileSync(gate, '')
      await page.waitForSelector('.qv-cleanup-result-dialog')
      assert.equal(await page.textContent('.qv-cleanup-result-title'), 'Cleanup cancelled')
      assert.ok(present(local).includes('pip/Cache/http/p.bin'), 'the rule not reached was cleaned')
      assert.ok(!present(local).includes('go-build/aa/g.bin'), 'the rule before the stop was not cleaned')
      assert.ok(present(local).includes('Keepsakes/letter.txt'))
      assert.equal(await page.$('[data-sonner-toast]:has-text("Cleanup complete")'), null)
      assert.deepEqual(problems, [])
    } finally {
      if (!fs.existsSync(gate)) fs.writeFileSync(gate, '')
      await page.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })

  it('draws the page idle, scanned, with the plan, the overlay and the result in four languages and two themes', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    const sandbox = makeSandbox()
    const local = localAppData(sandbox)
    const gate = path.join(sandbox.root, 'gate')
    const held = path.join(local, 'npm-cache', '_cacache', 'zz-held')
    const env = fs.existsSync(SHIM)
      ? { LD_PRELOAD: SHIM, QUILLVANE_SLOW_FS_DIR: held, QUILLVANE_SLOW_FS_GATE: gate }
      : {}
    const server = await startBackEnd(sandbox, env)
    assert.ok(server, 'the served program did not start')
    const { page, problems } = await openAt(server.url)
    const faults = []
    const shoot = async (name) => {
      await page.waitForTimeout(120)
      await page.screenshot({ path: path.join(shotDir, `${name}.png`) })
      for (const fault of await layoutFaults(page)) faults.push(`${name}: ${fault}`)
    }
    const choose = async (language, theme) => {
      await page.click('.nav-item[data-page="settings"]')
      await page.selectOption('select[name="language"]', language)
      await page.selectOption('select[name="theme"]', theme)
      await page.waitForFunction(
        ([language, theme]) =>
          document.documentElement.lang === language && document.documentElement.dataset.theme === theme,
        [language, theme],
      )
      await page.click('.nav-item[data-page="cleanup"]')
    }
    try {
      for (const lang of LANGUAGES) {
        for (const theme of THEMES) {
          await choose(lang, theme)
          await shoot(`cleanup-idle-${lang}-${theme}`)
        }
      }
      for (const lang of LANGUAGES) {
        for (const theme of THEMES) {
          fs.rmSync(local, { recursive: true, force: true })
          writeShotFixture(local)
          await choose(lang, theme)
          await page.click(`${shown} .qv-cleanup-scan-main`)
          await page.waitForSelector(`${shown} .qv-cleanup-category[data-category="development"]`)
          await page.click(`${shown} .qv-cleanup-category[data-category="development"]`)
          await page.click(`${shown} .qv-cleanup-card[data-rule-id="dev.npm-cache"] .qv-cleanup-disclosure`)
          await shoot(`cleanup-scanned-${lang}-${theme}`)
          await page.click(`${shown} .qv-cleanup-detail-header [role="checkbox"]`)
          await openPlan(page)
          await shoot(`cleanup-plan-${lang}-${theme}`)
          fs.mkdirSync(path.join(held, 'inner'), { recursive: true })
          fs.rmSync(gate, { force: true })
          fs.rmSync(`${gate}.reached`, { force: true })
          await page.click('.qv-cleanup-plan-start')
          if (env.LD_PRELOAD) {
            for (let i = 0; i < 300 && !fs.existsSync(`${gate}.reached`); i += 1) await page.waitForTimeout(100)
            await page.waitForSelector('.qv-cleanup-overlay-item[data-state="active"]')
            await shoot(`cleanup-overlay-${lang}-${theme}`)
            fs.writeFileSync(gate, '')
          }
          await page.waitForSelector('.qv-cleanup-result-dialog')
          await shoot(`cleanup-result-${lang}-${theme}`)
          await page.click('.qv-cleanup-result-footer button')
          await page.waitForSelector('.qv-cleanup-result-dialog', { state: 'detached' })
        }
      }
      // The smallest window the program allows, in every language: the narrow layout.
      await page.setViewportSize({ width: 1000, height: 700 })
      for (const lang of LANGUAGES) {
        writeShotFixture(local)
        await choose(lang, 'light')
        await page.click(`${shown} .qv-cleanup-scan-main`)
        await page.waitForSelector(`${shown} .qv-cleanup-category[data-category="development"]`)
        await page.click(`${shown} .qv-cleanup-card[data-rule-id="dev.npm-cache"] .qv-cleanup-disclosure`)
        await page.click(
          `${shown} .qv-cleanup-card[data-rule-id="dev.npm-cache"] .qv-cleanup-card-head [role="checkbox"]`,
        )
        await shoot(`cleanup-scanned-${lang}-1000x700`)
      }
      assert.deepEqual(faults, [])
      assert.deepEqual(problems, [])
    } finally {
      if (!fs.existsSync(gate)) fs.writeFileSync(gate, '')
      await page.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })
})
