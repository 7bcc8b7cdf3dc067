import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { open, shotDir } from '../shared.mjs'

const PAGES = ['cleanup', 'large-files', 'duplicate-files', 'application-uninstall', 'analysis', 'history', 'settings']

describe('application shell', () => {
  it('replaces the start-up screen, navigates every page and keeps pages alive', async () => {
    const { page, problems } = await open('')
    await page.waitForSelector('.app-shell')
    assert.equal(await page.locator('.startup-screen').count(), 0)
    assert.equal(await page.locator('.window-titlebar--windows .window-control').count(), 3)
    // Mark the first page's element; after visiting all others it must be the same element.
    await page.evaluate(() => (document.querySelector('.content-page[data-page="cleanup"]').__kept = true))
    for (const id of PAGES) {
      await page.click(`.nav-item[data-page="${id}"]`)
      await page.waitForSelector(`.content-page[data-page="${id}"]:not([style*="display: none"])`)
      assert.equal(await page.getAttribute(`.nav-item[data-page="${id}"]`, 'aria-current'), 'page')
    }
    await page.click('.nav-item[data-page="cleanup"]')
    assert.equal(await page.evaluate(() => document.querySelector('.content-page[data-page="cleanup"]').__kept === true), true)
    assert.equal(await page.locator('.content-page').count(), PAGES.length)
    await page.screenshot({ path: path.join(shotDir, 'app-shell.png') })
    assert.deepEqual(problems.filter((p) => !p.includes('No back end is connected')), [])
    await page.close()
  })

  it('switches language and theme from the settings page and opens the about dialog', async () => {
    const { page } = await open('')
    await page.click('.nav-item[data-page="settings"]')
    await page.waitForSelector('select[name="language"]')
    await page.selectOption('select[name="language"]', 'ja-JP')
    await page.waitForFunction(() => document.documentElement.lang === 'ja-JP')
    assert.equal(await page.textContent('.qv-settings-page .qv-page-shell-title'), '設定')
    await page.selectOption('select[name="theme"]', 'dark')
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark')
    await page.click('.settings-about-row')
    await page.waitForSelector('.qv-about-dialog')
    assert.match(await page.textContent('.qv-about-dialog'), /QuillVane/)
    await page.screenshot({ path: path.join(shotDir, 'app-shell-about.png') })
    await page.keyboard.press('Escape')
    await page.waitForSelector('.qv-about-dialog', { state: 'detached' })
    await page.close()
  })
})
