import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { harness, layoutFaults, open, shotDir } from '../shared.mjs'

describe('application page', () => {
  it('loads under the content security policy without errors', async () => {
    const { page, problems } = await open('')
    assert.equal(await page.evaluate(() => document.documentElement.dataset.skin), 'quillvane')
    // A workspace page keeps room for the window controls only: 144 + 12 px.
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.querySelector('.qv-page-shell-header')).paddingInlineEnd),
      '156px',
    )
    // A theme change re-colours buttons at once, without a reload.
    const background = () => page.evaluate(() => getComputedStyle(document.querySelector('.qv-button')).backgroundColor)
    // Without the colour transition the new colour shows at once.
    await page.evaluate(() => (document.querySelector('.qv-button').style.transition = 'none'))
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    const light = await background()
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'))
    assert.notEqual(await background(), light)
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    // Served by the preview alone, the shell's calls find no back end; that is logged, not a fault of the page.
    assert.deepEqual(
      problems.filter((p) => !p.includes('No back end is connected')),
      [],
    )
    await page.screenshot({ path: path.join(shotDir, 'application.png') })
    await page.close()
  })
})
