import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { makeSandbox, startBackEnd } from '../harness.mjs'
import { chooseScopeFolder, harness, layoutFaults, openAt, shotDir } from '../shared.mjs'

const LANGUAGES = ['en-US', 'zh-CN', 'zh-TW', 'ja-JP']
const THEMES = ['light', 'dark']
const MIB = 1024 * 1024
const shown = '.content-page[data-page="history"]'

/** A cache the deep cleanup's rules know, in the sandbox's Wine prefix. */
function writeCleanupFixture(sandbox) {
  const user = process.env.USER || os.userInfo().username
  const local = path.join(sandbox.dirs.wine, 'drive_c', 'users', user, 'AppData', 'Local')
  const file = path.join(local, 'pip', 'Cache', 'http', 'p.bin')
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, Buffer.alloc(50_000, 7))
  return file
}

async function listHistory(page) {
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

async function chooseLanguage(page, language, theme, back) {
  await page.click('.nav-item[data-page="settings"]')
  await page.selectOption('select[name="language"]', language)
  await page.selectOption('select[name="theme"]', theme)
  await page.waitForFunction(
    ([language, theme]) =>
      document.documentElement.lang === language && document.documentElement.dataset.theme === theme,
    [language, theme],
  )
  await page.click(`.nav-item[data-page="${back}"]`)
}

async function deepCleanup(page) {
  const cleanup = '.content-page[data-page="cleanup"]'
  await page.click('.nav-item[data-page="cleanup"]')
  await page.click(`${cleanup} .qv-empty-state .qv-cleanup-scan-main`)
  await page.waitForSelector(`${cleanup} .qv-cleanup-category[data-category="development"]`)
  await page.click(`${cleanup} .qv-cleanup-category[data-category="development"]`)
  await page.waitForSelector(`${cleanup} .qv-cleanup-card[data-rule-id="dev.pip-cache"]`)
  await page.click(`${cleanup} .qv-cleanup-detail-header [role="checkbox"]`)
  await page.click(`${cleanup} .qv-selection-action-bar-action`)
  await page.click('.qv-cleanup-plan-start')
  await page.waitForSelector('.qv-cleanup-result-dialog')
  await page.click('.qv-cleanup-result-footer button')
}

async function deleteLargeFile(page, root) {
  const large = '.content-page[data-page="large-files"]'
  await page.click('.nav-item[data-page="large-files"]')
  await page.waitForSelector(`${large} .qv-empty-state`)
  await chooseScopeFolder(page, 'large-files', root)
  await page.selectOption(`${large} select[name="large-file-minimum"]`, String(50 * MIB))
  await page.click(`${large} .qv-empty-state button`)
  const target = path.join(root, 'movie.mp4')
  await page.waitForSelector(`${large} .large-file-row[data-path="${target}"]`)
  await page.click(`${large} .large-file-row[data-path="${target}"] .qv-result-checkbox`)
  await page.click(`${large} .qv-selection-action-bar-action`)
  await page.click('.qv-destructive-dialog-footer button:last-child')
  await page.waitForSelector('[data-sonner-toast]:has-text("Large file cleanup complete")')
  return target
}

describe('cleanup history', () => {
  it('shows a deep cleanup and a permanent deletion with their details, and clears only after asking', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    const sandbox = makeSandbox()
    const cache = writeCleanupFixture(sandbox)
    const root = path.join(sandbox.dirs.home, 'large-tree')
    fs.mkdirSync(root, { recursive: true })
    fs.writeFileSync(path.join(root, 'movie.mp4'), 'x')
    fs.truncateSync(path.join(root, 'movie.mp4'), 60 * MIB)
    const server = await startBackEnd(sandbox)
    assert.ok(server, 'the served program did not start')
    const { page, problems } = await openAt(server.url)
    const faults = []
    const shoot = async (name) => {
      await page.waitForTimeout(120)
      await page.screenshot({ path: path.join(shotDir, `${name}.png`) })
      for (const fault of await layoutFaults(page)) faults.push(`${name}: ${fault}`)
    }
    try {
      await page.click('.nav-item[data-page="history"]')
      await page.waitForSelector(`${shown} .qv-empty-state`)
      assert.equal(await page.$(`${shown} .history-clear`), null)
      for (const language of LANGUAGES)
        for (const theme of THEMES) {
          await chooseLanguage(page, language, theme, 'history')
          await shoot(`history-empty-${language}-${theme}`)
        }
      await chooseLanguage(page, 'en-US', 'light', 'history')

      await deepCleanup(page)
      assert.equal(fs.existsSync(cache), false)
      const deleted = await deleteLargeFile(page, root)
      assert.equal(fs.existsSync(deleted), false)

      // Both runs reloaded the history: the page shows them without another request, newest first.
      await page.click('.nav-item[data-page="history"]')
      await page.waitForFunction((sel) => document.querySelectorAll(`${sel} .history-row`).length === 2, shown)
      const rows = await page.$$eval(`${shown} .history-row`, (nodes) =>
        nodes.map((node) => [node.dataset.category, node.querySelector('.history-row-title strong').textContent]),
      )
      assert.deepEqual(rows, [
        ['largeFileCleanup', 'Large File Cleanup'],
        ['deepCleanup', 'Deep Cleanup'],
      ])
      const records = await listHistory(page)
      assert.deepEqual(
        records.map((record) => record.category),
        ['largeFileCleanup', 'deepCleanup'],
      )
      assert.match(
        await page.textContent(`${shown} .history-row[data-category="largeFileCleanup"] .history-row-line`),
        /1 cleanup item · 1 processed/,
      )
      assert.equal(
        await page.textContent(`${shown} .history-row[data-category="largeFileCleanup"] [data-column="result"]`),
        '60.0 MB',
      )

      await page.click(`${shown} .history-row[data-category="largeFileCleanup"]`)
      await page.waitForSelector('.qv-history-detail-line')
      assert.equal((await page.textContent('.qv-history-detail-line-name')).trim(), 'movie.mp4')
      assert.equal(await page.textContent('.qv-history-detail-line-message'), 'Deleted permanently')
      await page.click('.qv-history-detail-footer button')
      await page.click(`${shown} .history-row[data-category="deepCleanup"]`)
      await page.waitForSelector('.qv-history-detail-line')
      assert.deepEqual(
        await page.$$eval('.qv-history-detail-line', (lines) => lines.map((line) => line.dataset.mark)),
        ['check'],
      )
      assert.equal(await page.textContent('.qv-history-detail-figure[data-figure="result"] strong'), '48.8 KB')
      await page.keyboard.press('Escape')
      await page.waitForSelector('.qv-history-detail-dialog', { state: 'detached' })

      for (const language of LANGUAGES)
        for (const theme of THEMES) {
          await chooseLanguage(page, language, theme, 'history')
          await shoot(`history-filled-${language}-${theme}`)
          await page.click(`${shown} .history-row[data-category="deepCleanup"]`)
          await page.waitForSelector('.qv-history-detail-line')
          await shoot(`history-detail-${language}-${theme}`)
          await page.keyboard.press('Escape')
          await page.waitForSelector('.qv-history-detail-dialog', { state: 'detached' })
          await page.click(`${shown} .history-clear`)
          await page.waitForSelector('.qv-destructive-dialog')
          await shoot(`history-clear-${language}-${theme}`)
          await page.keyboard.press('Escape')
          await page.waitForSelector('.qv-destructive-dialog', { state: 'detached' })
        }
      await chooseLanguage(page, 'en-US', 'light', 'history')

      // A narrow frame keeps the icon, the two text lines and the chevron.
      await page.setViewportSize({ width: 820, height: 700 })
      await page.waitForFunction(
        (sel) => getComputedStyle(document.querySelector(`${sel} .history-list-header`)).display === 'none',
        shown,
      )
      const visible = await page.$eval(`${shown} .history-row`, (row) =>
        [...row.children].filter((child) => getComputedStyle(child).display !== 'none').map((child) => child.className),
      )
      assert.deepEqual(visible, ['history-row-main', 'history-row-chevron'])
      await shoot('history-narrow')
      await page.setViewportSize({ width: 1280, height: 800 })

      // Clearing asks first; cancelling keeps every record.
      await page.click(`${shown} .history-clear`)
      await page.waitForSelector('.qv-destructive-dialog:has-text("Clear all cleanup history?")')
      await page.click('.qv-destructive-dialog-footer button:first-child')
      await page.waitForSelector('.qv-destructive-dialog', { state: 'detached' })
      assert.equal((await listHistory(page)).length, 2)
      await page.click(`${shown} .history-clear`)
      await page.click('.qv-destructive-dialog-confirm')
      await page.waitForSelector(`${shown} .qv-empty-state`)
      assert.deepEqual(await listHistory(page), [])
      assert.deepEqual(faults, [])
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })
})
