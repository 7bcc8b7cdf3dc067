import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { harness, layoutFaults, open, shotDir } from '../shared.mjs'

describe('component gallery', () => {
  for (const lang of ['en-US', 'ja-JP', 'zh-CN', 'zh-TW']) {
    for (const theme of ['light', 'dark']) {
      it(`${lang} ${theme}: styled, nothing cut, no errors`, async () => {
        const { page, problems } = await open(`gallery&lang=${lang}&theme=${theme}`, { width: 1280, height: 1960 })
        const state = await page.evaluate(() => ({
          lang: document.documentElement.lang,
          theme: document.documentElement.dataset.theme,
          primary: getComputedStyle(document.documentElement).getPropertyValue('--primary').trim(),
          quill: getComputedStyle(document.documentElement).getPropertyValue('--brand-quill').trim(),
          body: getComputedStyle(document.body).backgroundColor,
          font: getComputedStyle(document.body).fontFamily,
          title: document.querySelector('h1')?.textContent,
        }))
        assert.equal(state.lang, lang)
        assert.equal(state.theme, theme)
        // The dark theme's primary colour is the brand orange; the light one is darker.
        if (theme === 'dark') assert.equal(state.primary, state.quill)
        else assert.notEqual(state.primary, state.quill)
        assert.notEqual(state.body, 'rgba(0, 0, 0, 0)')
        assert.match(state.font, /Noto Sans CJK/)
        if (lang !== 'en-US') assert.notEqual(state.title, 'Large File Cleanup')
        assert.deepEqual(await layoutFaults(page), [])
        assert.deepEqual(problems, [])
        await page.screenshot({ path: path.join(shotDir, `gallery-${lang}-${theme}.png`) })
        await page.close()
      })
    }
  }

  it('the destructive dialog in both themes', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, problems } = await open(`gallery&lang=ja-JP&theme=${theme}&dialog`)
      await page.waitForSelector('.qv-destructive-dialog')
      // Let the opening animation finish; the endless progress animations keep running.
      await page.waitForFunction(() =>
        document
          .getAnimations()
          .every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity),
      )
      assert.deepEqual(problems, [])
      await page.screenshot({ path: path.join(shotDir, `dialog-ja-JP-${theme}.png`) })
      await page.keyboard.press('Escape')
      await page.waitForSelector('.qv-destructive-dialog', { state: 'detached' })
      await page.close()
    }
  })

  it('under reduced motion only work in progress keeps moving', async () => {
    const page = await harness.context.newPage()
    await page.emulateMedia({ reducedMotion: 'reduce' })
    await page.goto(harness.url('gallery&lang=en-US&theme=light&dialog'), { waitUntil: 'load' })
    await page.waitForSelector('.qv-destructive-dialog')
    const timing = await page.evaluate(() => {
      const of = (selector) => {
        const style = getComputedStyle(document.querySelector(selector))
        return `${style.animationDuration} ${style.animationIterationCount}`
      }
      return {
        ring: of('.qv-operation-progress-ring'),
        bar: of('.qv-operation-progress-bar-sweep'),
        dialog: of('.qv-destructive-dialog'),
      }
    })
    assert.deepEqual(timing, { ring: '1.8s infinite', bar: '1.8s infinite', dialog: '1e-05s 1' })
    await page.close()
  })

  it('the narrow header stacks its actions under the title at 800 px', async () => {
    const { page } = await open('gallery&lang=en-US&theme=light', { width: 1000, height: 700 })
    const columns = async () =>
      page.evaluate(() => getComputedStyle(document.querySelector('.qv-page-shell-header')).gridTemplateColumns)
    const count = async () => (await columns()).split(' ').length
    // Room for the window controls (144 px) and the document scrollbar (10 px), plus 12 px.
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.querySelector('.qv-page-shell-header')).paddingInlineEnd),
      '166px',
    )
    // Lists cannot be selected by dragging; text fields can.
    assert.deepEqual(
      await page.evaluate(() => {
        const input = document.createElement('input')
        document.body.append(input)
        const styles = [
          getComputedStyle(document.querySelector('.qv-result-table-row')).userSelect,
          getComputedStyle(input).userSelect,
        ]
        input.remove()
        return styles
      }),
      ['none', 'text'],
    )
    assert.equal(await count(), 2)
    await page.evaluate(() => (document.querySelector('.qv-page-shell').style.width = '800px'))
    assert.equal(await count(), 1)
    await page.evaluate(() => (document.querySelector('.qv-page-shell').style.width = '801px'))
    assert.equal(await count(), 2)
    await page.close()
  })
})
