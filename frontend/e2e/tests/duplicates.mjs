import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeSandbox, startBackEnd } from '../harness.mjs'
import { chooseScopeFolder, harness, layoutFaults, openAt, shotDir } from '../shared.mjs'

const KIB = 1024
const PAIRS = 44

/**
 * Three folders holding one identical photo each (the largest group, so it
 * comes first) and 44 pairs of distinct content: more groups than the first
 * answer carries.
 */
function makeTree(root) {
  const write = (relative, content) => {
    const file = path.join(root, relative)
    fs.mkdirSync(path.dirname(file), { recursive: true })
    fs.writeFileSync(file, content)
    return file
  }
  const photo = Buffer.alloc(400 * KIB, 7)
  const triple = [
    write('a/photo.jpg', photo),
    write('backup/old/photo.jpg', photo),
    write('backup/older/deep/photo.jpg', photo),
  ]
  for (let i = 0; i < PAIRS; i += 1) {
    const content = Buffer.alloc(210 * KIB + i * KIB, i + 10)
    write(`pairs/one/file-${i}.bin`, content)
    // Laid out differently on the second side, so no two folders are identical.
    write(`pairs/two/part-${Math.floor(i / 10)}/file-${i}.bin`, content)
  }
  return triple
}

describe('duplicate cleanup', () => {
  it('scans, pages, applies the keeper rule, deletes the chosen copies and never offers the last copy', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    const sandbox = makeSandbox()
    const server = await startBackEnd(sandbox)
    assert.ok(server, 'the served program did not start')
    const root = path.join(sandbox.dirs.home, 'duplicate-tree')
    const [keeper, ...copies] = makeTree(root)
    const { page, problems } = await openAt(server.url)
    const shown = '.content-page[data-page="duplicate-files"]'
    const groups = () => page.$$eval(`${shown} .duplicate-group`, (items) => items.length)
    try {
      await page.click('.nav-item[data-page="duplicate-files"]')
      await page.waitForSelector(`${shown} .qv-empty-state`)
      await chooseScopeFolder(page, 'duplicate-files', root)
      await page.click(`${shown} .qv-empty-state button`)
      await page.waitForSelector(`${shown} .qv-selection-action-bar`)
      assert.match(
        await page.$eval(`${shown} .qv-result-summary-title`, (el) => el.textContent),
        new RegExp(`Found ${PAIRS + 1} duplicate groups`),
      )

      // The first answer holds 40 groups; "Show more" fetches the rest.
      assert.equal(await groups(), 40)
      const more = `${shown} .duplicate-groups-more button`
      assert.match(await page.textContent(more), /Show more · 5 duplicate groups/)
      await page.click(more)
      await page.waitForFunction(
        (selector) => document.querySelectorAll(selector).length === 45,
        `${shown} .duplicate-group`,
      )
      assert.equal(await page.$(more), null)

      // In a pair with one copy ticked, the other copy cannot be ticked.
      const pair = `${shown} .duplicate-group:nth-of-type(2)`
      await page.click(`${pair} .duplicate-entry:nth-child(1) .qv-result-checkbox`)
      assert.equal(
        await page.$eval(`${pair} .duplicate-entry:nth-child(2) .qv-result-checkbox`, (el) => el.disabled),
        true,
      )
      await page.click(`${pair} .duplicate-entry:nth-child(1) .qv-result-checkbox`)

      // Smart select keeps the shortest path of every group.
      await page.click(`${shown} .duplicate-smart-select`)
      await page.waitForFunction(
        () => document.querySelector('.qv-selection-action-bar-selected')?.textContent.trim() === `${44 + 2} copies`,
      )
      const first = `${shown} .duplicate-group:nth-of-type(1)`
      const ticked = await page.$$eval(`${first} .duplicate-entry`, (rows) =>
        rows.map((row) => [row.dataset.path, row.dataset.selected]),
      )
      // Each copy of the photo is alone in its folder, so the folders themselves are the copies.
      assert.deepEqual(
        ticked,
        [keeper, ...copies].map((file) => [path.dirname(file), file === keeper ? 'false' : 'true']).sort(),
      )
      await page.screenshot({ path: path.join(shotDir, 'duplicates-smart-select.png') })
      assert.deepEqual(await layoutFaults(page), [])

      // Clear, then pick the copies of the first group by its own button and delete them.
      await page.click(`${shown} .duplicate-smart-select`)
      await page.waitForFunction(
        () => document.querySelector('.qv-selection-action-bar-selected')?.textContent.trim() === '0 copies',
      )
      await page.click(`${first} .duplicate-group-select`)
      assert.match(await page.textContent(`${first} .duplicate-group-select`), /2 selected/)
      await page.click(`${shown} .qv-selection-action-bar-action`)
      await page.waitForSelector('.qv-destructive-dialog-footer')
      await page.screenshot({ path: path.join(shotDir, 'duplicates-delete-dialog.png') })
      await page.click('.qv-destructive-dialog-footer button:last-child')
      await page.waitForSelector('[data-sonner-toast]:has-text("Duplicate cleanup complete")')
      assert.equal(fs.existsSync(keeper), true)
      for (const copy of copies) assert.equal(fs.existsSync(copy), false, copy)
      // The group is dissolved: its last copy is no duplicate any more.
      await page.waitForFunction(
        (selector) => document.querySelectorAll(selector).length === 44,
        `${shown} .duplicate-group`,
      )
      assert.match(
        await page.$eval(`${shown} .qv-result-summary-title`, (el) => el.textContent),
        new RegExp(`Found ${PAIRS} duplicate groups`),
      )
      assert.equal(await page.$(`${shown} .duplicate-entry[data-path="${path.dirname(keeper)}"]`), null)
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })
})
