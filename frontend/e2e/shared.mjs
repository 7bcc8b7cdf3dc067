// What every end-to-end test file shares: one harness for the run, page helpers.
import { after, before } from 'node:test'
import fs from 'node:fs'
import path from 'node:path'
import { startHarness, topDir } from './harness.mjs'

export const shotDir = path.join(topDir, 'build', 'frontend-screenshots')
export let harness

before(async () => {
  fs.mkdirSync(shotDir, { recursive: true })
  harness = await startHarness()
  console.log(`# serving from ${harness.server.kind}`)
})
after(async () => {
  await harness?.close()
})

/** Opens a page and collects what the console and the security policy complain about. */
export async function open(query, viewport = { width: 1280, height: 800 }) {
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
export function layoutFaults(page) {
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

