import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeSandbox, startBackEnd } from '../harness.mjs'
import { appStore, chooseScopeFolder, harness, layoutFaults, openAt, shotDir } from '../shared.mjs'

const MIB = 1024 * 1024
const LANGUAGES = ['en-US', 'zh-CN', 'zh-TW', 'ja-JP']
const THEMES = ['light', 'dark']
const PAGES = ['analysis', 'large-files', 'duplicate-files']

/** Folders of several kinds, large sparse files, and duplicate photos and documents. */
function makeTree(root) {
  const write = (relative, content) => {
    const file = path.join(root, relative)
    fs.mkdirSync(path.dirname(file), { recursive: true })
    fs.writeFileSync(file, content)
    return file
  }
  const sparse = (relative, bytes) => fs.truncateSync(write(relative, 'x'), bytes)
  sparse('Videos/holiday-2024-final-cut.mp4', 310 * MIB)
  sparse('Videos/interview.mov', 95 * MIB)
  sparse('Backups/system-image-2025-11-30.zip', 520 * MIB)
  sparse('Downloads/installer-x64.exe', 72 * MIB)
  sparse('Music/live-session.flac', 64 * MIB)
  for (let i = 0; i < 6; i += 1) {
    const photo = Buffer.alloc((300 + i * 40) * 1024, i + 1)
    write(`Pictures/2025/IMG_${1000 + i}.jpg`, photo)
    write(`Pictures/Imported/IMG_${1000 + i}.jpg`, photo)
  }
  const report = Buffer.alloc(900 * 1024, 9)
  write('Documents/Quarterly report.pdf', report)
  write('Documents/Archive/Quarterly report (copy).pdf', report)
  write('Documents/notes.txt', Buffer.alloc(2048, 3))
}

async function scan(page, id, root) {
  const shown = `.content-page[data-page="${id}"]`
  await page.click(`.nav-item[data-page="${id}"]`)
  await page.waitForSelector(`${shown} .qv-empty-state`)
  await chooseScopeFolder(page, id, root)
  if (id === 'large-files') await page.selectOption(`${shown} select[name="large-file-minimum"]`, String(50 * MIB))
  await page.click(`${shown} .qv-empty-state button`)
  const ready = { analysis: '.analysis-tile', 'large-files': '.large-file-row[data-path]', 'duplicate-files': '.qv-selection-action-bar' }[id]
  await page.waitForSelector(`${shown} ${ready}`)
}

describe('storage pages in every language and theme', () => {
  it('shows each page with results in four languages and two themes, nothing cut or overlapping', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    const sandbox = makeSandbox()
    const server = await startBackEnd(sandbox)
    assert.ok(server, 'the served program did not start')
    const root = path.join(sandbox.dirs.home, 'Storage sample')
    makeTree(root)
    const { page, problems } = await openAt(server.url)
    try {
      for (const id of PAGES) await scan(page, id, root)
      // A selection, so the footers carry figures.
      await page.click('.content-page[data-page="duplicate-files"] .duplicate-smart-select')
      await page.click('.nav-item[data-page="large-files"]')
      await page.click('.content-page[data-page="large-files"] .large-file-row[data-path] .qv-result-checkbox')
      const app = await appStore(page)
      const faults = []
      for (const lang of LANGUAGES) {
        for (const theme of THEMES) {
          await page.evaluate(([store, language, theme]) => store.saveSettings({ ...store.settings, language, theme }), [app, lang, theme])
          await page.waitForFunction(([language, theme]) => document.documentElement.lang === language && document.documentElement.dataset.theme === theme, [lang, theme])
          for (const id of PAGES) {
            await page.click(`.nav-item[data-page="${id}"]`)
            await page.waitForFunction((id) => document.querySelector(`.content-page[data-page="${id}"]`)?.style.display !== 'none', id)
            // Icons arrive in batches; let them land before the picture.
            await page.waitForTimeout(150)
            await page.screenshot({ path: path.join(shotDir, `storage-${id}-${lang}-${theme}.png`) })
            for (const fault of await layoutFaults(page)) faults.push(`${id} ${lang} ${theme}: ${fault}`)
          }
        }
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
