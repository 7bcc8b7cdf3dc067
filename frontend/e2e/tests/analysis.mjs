import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeSandbox, startBackEnd } from '../harness.mjs'
import { chooseScopeFolder, harness, layoutFaults, openAt, shotDir } from '../shared.mjs'

/** A generated tree: two folders of different sizes and a loose file. */
function makeTree(root) {
  const write = (relative, bytes) => {
    const file = path.join(root, relative)
    fs.mkdirSync(path.dirname(file), { recursive: true })
    fs.writeFileSync(file, Buffer.alloc(bytes, 1))
  }
  write('big/a.bin', 600_000)
  write('big/inner/b.bin', 300_000)
  write('small/c.bin', 80_000)
  write('loose.bin', 20_000)
}

describe('disk space analysis', () => {
  it('analyses a folder, drills down by treemap and list, goes back by breadcrumb and deletes an entry through the dialog', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    // A program of its own: the scope choice is saved in its settings file.
    const sandbox = makeSandbox()
    const server = await startBackEnd(sandbox)
    assert.ok(server, 'the served program did not start')
    const root = path.join(sandbox.dirs.home, 'analysis-tree')
    makeTree(root)
    const { page, problems } = await openAt(server.url)
    try {
      await page.click('.nav-item[data-page="analysis"]')
      await page.waitForSelector('.qv-analysis-page .qv-empty-state')
      await chooseScopeFolder(page, 'analysis', root)
      await page.click('.qv-analysis-page .qv-empty-state button')
      await page.waitForSelector('.analysis-tile')

      const crumbs = () => page.$$eval('.analysis-crumb', (items) => items.map((item) => item.textContent.trim()))
      assert.deepEqual((await crumbs()).slice(-1), ['analysis-tree'])
      assert.deepEqual(
        await page.$$eval('.analysis-tile', (tiles) =>
          tiles.map((tile) => tile.querySelector('.analysis-tile-name').textContent),
        ),
        ['big', 'small', 'loose.bin'],
      )
      // The folder pane beside the treemap lists the same entries, largest first.
      assert.deepEqual(
        await page.$$eval('.analysis-pane-row .analysis-pane-label', (labels) =>
          labels.map((label) => label.textContent),
        ),
        ['big', 'small', 'loose.bin'],
      )
      // A tile's pointer tooltip names it with its size, share and files; it goes with the pointer.
      await page.hover(`.analysis-tile[data-path="${path.join(root, 'big')}"]`)
      assert.match(await page.textContent('.analysis-tooltip'), /^big.*· 90%.*· 2 files$/s)
      await page.screenshot({ path: path.join(shotDir, 'analysis-treemap.png') })
      await page.mouse.move(5, 5)
      await page.waitForSelector('.analysis-tooltip', { state: 'detached' })
      assert.deepEqual(await layoutFaults(page), [])

      // Into "big" by its tile, then into "inner" from the list.
      await page.click(`.analysis-tile[data-path="${path.join(root, 'big')}"]`)
      await page.waitForFunction(
        () => document.querySelector('.analysis-crumb[aria-current="page"]')?.textContent.trim() === 'big',
      )
      await page.click('.analysis-switch button:nth-child(2)')
      await page.click(`.analysis-row[data-path="${path.join(root, 'big', 'inner')}"] .analysis-row-name`)
      await page.waitForFunction(
        () => document.querySelector('.analysis-crumb[aria-current="page"]')?.textContent.trim() === 'inner',
      )
      assert.deepEqual((await crumbs()).slice(-3), ['analysis-tree', 'big', 'inner'])

      // Opening folders and going Back leave the chosen scope alone: the picker
      // still names the analysed folder and the button analyses it again.
      const current = (name) =>
        page.waitForFunction(
          (label) => document.querySelector('.analysis-crumb[aria-current="page"]')?.textContent.trim() === label,
          name,
        )
      await page.click('.analysis-history[aria-label="Back"]')
      await current('big')
      assert.equal((await page.textContent('.qv-analysis-page .qv-scope-trigger-label')).trim(), 'analysis-tree')
      assert.equal(
        (await page.textContent('.analysis-primary .analysis-primary-labels span:not(.hidden)')).trim(),
        'Analyze Again',
      )
      await page.screenshot({ path: path.join(shotDir, 'analysis-after-back.png') })
      await page.click('.analysis-history[aria-label="Forward"]')
      await current('inner')

      // Back to the root by its crumb: taken from the cache, and Back returns to "inner".
      await page.click('.analysis-crumb:text("analysis-tree")')
      await page.waitForFunction(
        () => document.querySelector('.analysis-crumb[aria-current="page"]')?.textContent.trim() === 'analysis-tree',
      )
      await page.click('.analysis-history[aria-label="Back"]')
      await page.waitForFunction(
        () => document.querySelector('.analysis-crumb[aria-current="page"]')?.textContent.trim() === 'inner',
      )
      await page.click('.analysis-crumb:text("analysis-tree")')
      await page.waitForFunction(
        () => document.querySelector('.analysis-crumb[aria-current="page"]')?.textContent.trim() === 'analysis-tree',
      )

      // Delete "small" through the dialog: gone from the disk and from the totals.
      const summary = () => page.$eval('.analysis-summary', (el) => el.textContent)
      const before = await summary()
      // Through the entry's context menu, as every entry view offers it.
      await page.click(`.analysis-row[data-path="${path.join(root, 'small')}"]`, { button: 'right' })
      await page.click('.qv-context-menu-item:has-text("Delete Permanently")')
      await page.waitForSelector('.qv-destructive-dialog-footer')
      await page.screenshot({ path: path.join(shotDir, 'analysis-delete-dialog.png') })
      await page.click('.qv-destructive-dialog-footer button:last-child')
      await page.waitForFunction(
        (small) => !document.querySelector(`.analysis-row[data-path="${small}"]`),
        path.join(root, 'small'),
      )
      assert.equal(fs.existsSync(path.join(root, 'small')), false)
      assert.notEqual(await summary(), before)
      assert.match(await summary(), /^2 folders|^1 folder/)
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })

  it('refuses to delete the home from the analysis of its parent and says that it is protected', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    const sandbox = makeSandbox()
    const server = await startBackEnd(sandbox)
    assert.ok(server, 'the served program did not start')
    const home = sandbox.dirs.home
    fs.writeFileSync(path.join(home, 'keep.txt'), 'kept')
    const { page, problems } = await openAt(server.url)
    try {
      await page.click('.nav-item[data-page="analysis"]')
      await chooseScopeFolder(page, 'analysis', sandbox.root)
      await page.click('.qv-analysis-page .qv-empty-state button')
      await page.waitForSelector('.analysis-tile')
      await page.click('.analysis-switch button:nth-child(2)')
      await page.click(`.analysis-row[data-path="${home}"]`, { button: 'right' })
      await page.click('.qv-context-menu-item:has-text("Delete Permanently")')
      await page.click('.qv-destructive-dialog-footer button:last-child')
      await page.waitForSelector('.error-toast')
      assert.deepEqual(
        await page.evaluate(() => ({
          title: document.querySelector('.error-toast-title').textContent.trim(),
          message: document.querySelector('.error-toast-message').textContent.trim(),
        })),
        {
          title: 'Item is protected',
          message:
            'QuillVane never deletes a system folder, a home folder or a folder that holds one. Choose an item inside it instead',
        },
      )
      assert.equal(fs.readFileSync(path.join(home, 'keep.txt'), 'utf8'), 'kept')
      // The refusal itself is logged as the failure it is; nothing else is.
      assert.deepEqual(
        problems.filter(
          (problem) => !problem.includes('delete_analysis_entry_permanently') && !problem.includes('protectedItem'),
        ),
        [],
      )
    } finally {
      await page.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })

  it('over --serve without a display, "Choose folder…" takes a typed path, checked like a chosen folder', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    const sandbox = makeSandbox()
    const server = await startBackEnd(sandbox, { DISPLAY: '', WAYLAND_DISPLAY: '' })
    assert.ok(server, 'the served program did not start')
    const root = path.join(sandbox.dirs.home, 'typed-tree')
    makeTree(root)
    const { page, problems } = await openAt(server.url)
    const label = () => page.textContent('.qv-analysis-page .qv-scope-trigger-label')
    const choose = async (shot) => {
      await page.click('.qv-analysis-page .qv-scope-trigger')
      await page.click('.qv-scope-option:last-child')
      await page.waitForSelector('.qv-scope-path-input')
      await page.screenshot({ path: path.join(shotDir, shot) })
    }
    try {
      await page.click('.nav-item[data-page="analysis"]')
      const before = (await label()).trim()
      await choose('analysis-typed-folder-en-US.png')
      assert.equal(await page.$('.error-toast'), null)
      // A relative path would be read against the program's working folder (the home here).
      for (const typed of ['typed-tree', path.join(root, 'missing')]) {
        await page.fill('.qv-scope-path-input', typed)
        await page.click('.qv-scope-path-actions button[type="submit"]')
        await page.waitForSelector('.qv-scope-path-refused')
        assert.equal((await label()).trim(), before)
      }
      await page.screenshot({ path: path.join(shotDir, 'analysis-typed-folder-refused-en-US.png') })
      await page.fill('.qv-scope-path-input', `  ${root}/  `)
      await page.click('.qv-scope-path-actions button[type="submit"]')
      await page.waitForSelector('.qv-scope-path-input', { state: 'detached' })
      assert.equal((await label()).trim(), 'typed-tree')
      await page.click('.qv-analysis-page .qv-empty-state button')
      await page.waitForSelector('.analysis-tile')

      await page.click('.nav-item[data-page="settings"]')
      await page.selectOption('select[name="language"]', 'ja-JP')
      await page.click('.nav-item[data-page="analysis"]')
      await choose('analysis-typed-folder-ja-JP.png')
      assert.equal(await page.$('.error-toast'), null)
      // The refused dialog call is the browser's "failed to load" line, nothing else.
      assert.deepEqual(
        problems.filter((problem) => !problem.includes('/ipc/plugin%3Adialog%7Copen')),
        [],
      )
    } finally {
      await page.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })
})
