// End-to-end tests in headless Chromium: node e2e/run.mjs
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { startHarness, topDir } from './harness.mjs'

const shotDir = path.join(topDir, 'build', 'frontend-screenshots')
let harness

before(async () => {
  fs.mkdirSync(shotDir, { recursive: true })
  harness = await startHarness()
  console.log(`# serving from ${harness.server.kind}`)
})
after(async () => {
  await harness?.close()
})

/** Opens a page and collects what the console and the security policy complain about. */
async function open(query, viewport = { width: 1280, height: 800 }) {
  const page = await harness.context.newPage()
  await page.setViewportSize(viewport)
  const problems = []
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`)
  })
  page.on('pageerror', (error) => problems.push(`page: ${error.message}`))
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`csp: ${event.violatedDirective} ${event.blockedURI}`)
    })
  })
  await page.goto(harness.url(query), { waitUntil: 'load' })
  await page.waitForSelector('.qv-page-shell')
  await page.evaluate(() => document.fonts.ready)
  return { page, problems }
}

/** Elements whose text is cut although they do not mean to cut it, and overlapping header parts. */
function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = []
    const cuttable = (el) => getComputedStyle(el).textOverflow === 'ellipsis' || el.closest('.qv-middle-ellipsis')
    for (const el of document.querySelectorAll('button, h1, h2, p, .qv-result-summary *, .qv-selection-action-bar *, .qv-operation-progress-counter-value, .qv-operation-progress-counter-label')) {
      const style = getComputedStyle(el)
      if (style.display === 'none' || el.getClientRects().length === 0 || cuttable(el)) continue
      if (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== 'visible') faults.push(`cut sideways: ${el.className || el.tagName} "${el.textContent.trim().slice(0, 40)}"`)
      if (el.scrollHeight > el.clientHeight + 2 && style.overflowY === 'hidden') faults.push(`cut vertically: ${el.className || el.tagName}`)
    }
    // Nothing may stick out of the box that frames it.
    for (const el of document.querySelectorAll('.qv-operation-progress, .qv-empty-state, .qv-result-summary, .qv-result-filter-toolbar, .qv-selection-action-bar')) {
      const frame = el.parentElement.closest('.qv-result-workspace, .qv-operation-workspace-overlay, .qv-page-shell-content')
      if (!frame) continue
      const inner = el.getBoundingClientRect()
      const outer = frame.getBoundingClientRect()
      if (inner.left < outer.left - 0.5 || inner.right > outer.right + 0.5) faults.push(`sticks out sideways: ${el.className}`)
    }
    const heading = document.querySelector('.qv-page-shell-heading')?.getBoundingClientRect()
    const actions = document.querySelector('.qv-page-shell-actions')?.getBoundingClientRect()
    if (heading && actions && heading.right > actions.left + 0.5 && heading.bottom > actions.top) faults.push('header heading overlaps its actions')
    return faults
  })
}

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
        document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity),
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
      return { ring: of('.qv-operation-progress-ring'), bar: of('.qv-operation-progress-bar-sweep'), dialog: of('.qv-destructive-dialog') }
    })
    assert.deepEqual(timing, { ring: '1.8s infinite', bar: '1.8s infinite', dialog: '1e-05s 1' })
    await page.close()
  })

  it('the narrow header stacks its actions under the title at 800 px', async () => {
    const { page } = await open('gallery&lang=en-US&theme=light', { width: 1000, height: 700 })
    const columns = async () =>
      page.evaluate(() => getComputedStyle(document.querySelector('.qv-page-shell-header')).gridTemplateColumns)
    const count = async () => (await columns()).split(' ').length
    assert.equal(await count(), 2)
    await page.evaluate(() => (document.querySelector('.qv-page-shell').style.width = '800px'))
    assert.equal(await count(), 1)
    await page.evaluate(() => (document.querySelector('.qv-page-shell').style.width = '801px'))
    assert.equal(await count(), 2)
    await page.close()
  })
})

describe('application page', () => {
  it('loads under the content security policy without errors', async () => {
    const { page, problems } = await open('')
    assert.equal(await page.evaluate(() => document.documentElement.dataset.skin), 'quillvane')
    assert.deepEqual(problems, [])
    await page.screenshot({ path: path.join(shotDir, 'application.png') })
    await page.close()
  })
})
