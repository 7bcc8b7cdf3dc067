import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeSandbox, startBackEnd } from '../harness.mjs'
import { chooseScopeFolder, harness, layoutFaults, openAt, shotDir } from '../shared.mjs'

const MIB = 1024 * 1024

/** Sparse files: large in size, cheap on the disk. */
function makeTree(root) {
  const sizes = {
    'videos/holiday.mp4': 60 * MIB,
    'backups/archive.zip': 120 * MIB,
    'docs/report.pdf': 55 * MIB,
    'docs/notes.txt': 4096,
    'docs/under.bin': 40 * MIB,
  }
  for (const [relative, bytes] of Object.entries(sizes)) {
    const file = path.join(root, relative)
    fs.mkdirSync(path.dirname(file), { recursive: true })
    fs.writeFileSync(file, 'x')
    fs.truncateSync(file, bytes)
  }
}

/** The files of at least `minimum` bytes under the root, found without the program. */
function independentSearch(root, minimum) {
  const found = []
  const walk = (folder) => {
    for (const item of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, item.name)
      if (item.isDirectory()) walk(full)
      else if (item.isFile() && fs.statSync(full).size >= minimum) found.push(full)
    }
  }
  walk(root)
  return found.sort()
}

describe('large file cleanup', () => {
  it('lists the files an independent search finds, filters them, and deletes a chosen one through the dialog', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    const sandbox = makeSandbox()
    // Standard folders: Downloads under its usual name, Pictures moved by the
    // user's folder settings, Documents missing (so it is not offered).
    const photos = path.join(sandbox.dirs.home, 'Photos')
    fs.mkdirSync(path.join(sandbox.dirs.home, 'Downloads'))
    fs.mkdirSync(photos)
    fs.writeFileSync(
      path.join(sandbox.dirs.config, 'user-dirs.dirs'),
      'XDG_PICTURES_DIR="$HOME/Photos"\nXDG_DOCUMENTS_DIR="$HOME/Papers"\n',
    )
    const server = await startBackEnd(sandbox)
    assert.ok(server, 'the served program did not start')
    const root = path.join(sandbox.dirs.home, 'large-tree')
    makeTree(root)
    const { page, problems } = await openAt(server.url)
    try {
      await page.click('.nav-item[data-page="large-files"]')
      const shown = '.content-page[data-page="large-files"]'
      await page.waitForSelector(`${shown} .qv-empty-state`)
      await page.click(`${shown} .qv-scope-trigger`)
      assert.equal(await page.textContent('.qv-scope-heading'), 'Common Folders')
      assert.deepEqual(
        await page.$$eval('.qv-scope-list .qv-scope-option[data-path]', (options) =>
          options.map((option) => [option.textContent.trim(), option.dataset.path]),
        ),
        [
          ['Downloads', path.join(sandbox.dirs.home, 'Downloads')],
          ['Pictures', photos],
        ],
      )
      await page.click('.qv-scope-option:has-text("Pictures")')
      await page.waitForFunction(
        () =>
          document
            .querySelector('.content-page[data-page="large-files"] .qv-scope-trigger-label')
            ?.textContent.trim() === 'Pictures',
      )
      await chooseScopeFolder(page, 'large-files', root)
      // The smallest preset before any result: it is saved, and nothing is scanned yet.
      await page.selectOption(`${shown} select[name="large-file-minimum"]`, String(50 * MIB))
      await page.waitForFunction(() =>
        /≥? ?50 MB/.test(
          document.querySelector('.content-page[data-page="large-files"] .qv-empty-state-description')?.textContent ??
            '',
        ),
      )
      await page.click(`${shown} .qv-empty-state button`)
      await page.waitForSelector(`${shown} .large-file-row[data-path]`)

      const listed = () =>
        page.$$eval(`${shown} .large-file-row[data-path]`, (rows) => rows.map((row) => row.dataset.path))
      assert.deepEqual((await listed()).sort(), independentSearch(root, 50 * MIB))
      // Largest first.
      assert.equal((await listed())[0], path.join(root, 'backups/archive.zip'))
      assert.match(
        await page.$eval(`${shown} .qv-result-summary-title`, (el) => el.textContent),
        /Found 3 files at least 50 MB/,
      )
      const settings = JSON.parse(
        fs.readFileSync(path.join(sandbox.dirs.config, 'app.quillvane.desktop', 'settings.json'), 'utf8'),
      )
      assert.equal(settings.settings.largeFileMinimumBytes, 50 * MIB)

      // The Video filter shows the video only; the counts belong to the whole list.
      await page.click(`${shown} .qv-file-category-option[data-value="video"]`)
      assert.deepEqual(await listed(), [path.join(root, 'videos/holiday.mp4')])
      await page.screenshot({ path: path.join(shotDir, 'large-files-filtered.png') })
      await page.click(`${shown} .qv-file-category-option[data-value="all"]`)
      await page.screenshot({ path: path.join(shotDir, 'large-files.png') })
      assert.deepEqual(await layoutFaults(page), [])

      // Tick the report, delete it from the footer through the dialog.
      const report = path.join(root, 'docs/report.pdf')
      await page.click(`${shown} .large-file-row[data-path="${report}"] .qv-result-checkbox`)
      await page.waitForFunction(
        () => document.querySelector('.qv-selection-action-bar-selected')?.textContent.trim() === '1 file',
      )
      await page.click(`${shown} .qv-selection-action-bar-action`)
      await page.waitForSelector('.qv-destructive-dialog-footer')
      assert.match(await page.textContent('[role="alertdialog"], [role="dialog"]'), /report\.pdf/)
      await page.click('.qv-destructive-dialog-footer button:last-child')
      await page.waitForFunction((gone) => !document.querySelector(`.large-file-row[data-path="${gone}"]`), report)
      assert.equal(fs.existsSync(report), false)
      assert.equal(fs.existsSync(path.join(root, 'backups/archive.zip')), true)
      assert.match(
        await page.$eval(`${shown} .qv-result-summary-title`, (el) => el.textContent),
        /Found 2 files at least 50 MB/,
      )
      await page.waitForSelector('[data-sonner-toast]:has-text("Large file cleanup complete")')

      // The folder is remembered; removing it from the picker falls back to the system disk.
      const preferences = () =>
        JSON.parse(fs.readFileSync(path.join(sandbox.dirs.config, 'app.quillvane.desktop', 'settings.json'), 'utf8'))
          .storageScopePreferences
      // A picked standard folder is remembered too, though the picker lists it only among the standard ones.
      assert.deepEqual(preferences(), { selectedPaths: { 'large-files': root }, recentFolders: [root, photos] })
      await page.click(`${shown} .qv-scope-trigger`)
      // Hovering a remembered folder shows its whole path beside the list.
      await page.hover(`.qv-scope-option[data-path="${root}"]`)
      assert.equal(await page.textContent('.qv-scope-tooltip'), root)
      await page.click(`.qv-scope-option[data-path="${root}"] .qv-scope-remove`)
      await page.waitForFunction(
        () =>
          document
            .querySelector('.content-page[data-page="large-files"] .qv-scope-trigger-label')
            ?.textContent.trim() !== 'large-tree',
      )
      await page.keyboard.press('Escape')
      const start = Date.now()
      while (preferences().recentFolders.length > 1 && Date.now() - start < 5000)
        await new Promise((resolve) => setTimeout(resolve, 50))
      assert.deepEqual(preferences().recentFolders, [photos])
      assert.notEqual(preferences().selectedPaths['large-files'], root)
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })
})
