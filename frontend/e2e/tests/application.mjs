import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { harness, layoutFaults, open, shotDir } from '../shared.mjs'

describe('application page', () => {
  it('loads under the content security policy without errors', async () => {
    const { page, problems } = await open('')
    assert.equal(await page.evaluate(() => document.documentElement.dataset.skin), 'quillvane')
    // A workspace page keeps room for the window controls only: 144 + 12 px.
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.qv-page-shell-header')).paddingInlineEnd), '156px')
    assert.deepEqual(problems, [])
    await page.screenshot({ path: path.join(shotDir, 'application.png') })
    await page.close()
  })
})
