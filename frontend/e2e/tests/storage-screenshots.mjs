import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeSandbox, startBackEnd } from '../harness.mjs'
import { chooseScopeFolder, harness, layoutFaults, openAt, shotDir } from '../shared.mjs'
import { makeStorageSample } from '../storage-sample.mjs'

const MIB = 1024 * 1024
const LANGUAGES = ['en-US', 'zh-CN', 'zh-TW', 'ja-JP']
const THEMES = ['light', 'dark']
const PAGES = ['analysis', 'large-files', 'duplicate-files']

async function scan(page, id, root) {
  const shown = `.content-page[data-page="${id}"]`
  await page.click(`.nav-item[data-page="${id}"]`)
  await page.waitForSelector(`${shown} .qv-empty-state`)
  await chooseScopeFolder(page, id, root)
  if (id === 'large-files') await page.selectOption(`${shown} select[name="large-file-minimum"]`, String(50 * MIB))
  await page.click(`${shown} .qv-empty-state button`)
  const ready = {
    analysis: '.analysis-tile',
    'large-files': '.large-file-row[data-path]',
    'duplicate-files': '.qv-selection-action-bar',
  }[id]
  await page.waitForSelector(`${shown} ${ready}`)
}

/** The open scope picker of a page, its chosen folder a recent one: drawn and measured, then closed. */
async function pickerFaults(page, id, name) {
  await page.click(`.nav-item[data-page="${id}"]`)
  await page.click(`.content-page[data-page="${id}"] .qv-scope-trigger`)
  await page.waitForSelector('.qv-scope-list .qv-scope-option[data-selected-option="true"][data-removable="true"]')
  await page.waitForTimeout(150)
  await page.screenshot({ path: path.join(shotDir, `${name}.png`) })
  const faults = await layoutFaults(page)
  await page.keyboard.press('Escape')
  await page.waitForSelector('.qv-scope-list', { state: 'detached' })
  return faults
}

describe('storage pages in every language and theme', () => {
  it('shows each page with results in four languages and two themes, nothing cut or overlapping', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    const sandbox = makeSandbox()
    const server = await startBackEnd(sandbox)
    assert.ok(server, 'the served program did not start')
    const root = path.join(sandbox.dirs.home, 'Storage sample')
    makeStorageSample(root)
    const { page, problems } = await openAt(server.url)
    try {
      for (const id of PAGES) await scan(page, id, root)
      // A selection, so the footers carry figures.
      await page.click('.content-page[data-page="duplicate-files"] .duplicate-smart-select')
      await page.click('.nav-item[data-page="large-files"]')
      await page.click('.content-page[data-page="large-files"] .large-file-row[data-path] .qv-result-checkbox')
      // Language and theme are chosen on the settings page, as a user would.
      const choose = async (language, theme) => {
        await page.click('.nav-item[data-page="settings"]')
        await page.selectOption('select[name="language"]', language)
        await page.selectOption('select[name="theme"]', theme)
        await page.waitForFunction(
          ([language, theme]) =>
            document.documentElement.lang === language && document.documentElement.dataset.theme === theme,
          [language, theme],
        )
      }
      const faults = []
      for (const lang of LANGUAGES) {
        for (const theme of THEMES) {
          await choose(lang, theme)
          for (const id of PAGES) {
            await page.click(`.nav-item[data-page="${id}"]`)
            await page.waitForFunction(
              (id) => document.querySelector(`.content-page[data-page="${id}"]`)?.style.display !== 'none',
              id,
            )
            // Icons arrive in batches; let them land before the picture.
            await page.waitForTimeout(150)
            await page.screenshot({ path: path.join(shotDir, `storage-${id}-${lang}-${theme}.png`) })
            for (const fault of await layoutFaults(page)) faults.push(`${id} ${lang} ${theme}: ${fault}`)
          }
          for (const fault of await pickerFaults(page, 'analysis', `storage-picker-${lang}-${theme}`))
            faults.push(`picker ${lang} ${theme}: ${fault}`)
        }
      }
      // The smallest window the program allows, in every language.
      await page.setViewportSize({ width: 1000, height: 700 })
      for (const lang of LANGUAGES) {
        await choose(lang, 'light')
        for (const id of PAGES) {
          await page.click(`.nav-item[data-page="${id}"]`)
          await page.waitForTimeout(150)
          await page.screenshot({ path: path.join(shotDir, `storage-${id}-${lang}-1000x700.png`) })
          for (const fault of await layoutFaults(page)) faults.push(`${id} ${lang} 1000×700: ${fault}`)
        }
        for (const fault of await pickerFaults(page, 'analysis', `storage-picker-${lang}-1000x700`))
          faults.push(`picker ${lang} 1000×700: ${fault}`)
      }
      assert.deepEqual(faults, [])
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })
})
