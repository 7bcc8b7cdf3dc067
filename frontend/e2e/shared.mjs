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
export function open(query, viewport = { width: 1280, height: 800 }) {
  return openAt(harness.url(query), viewport)
}

/** Opens an address (of this harness or another served program) like `open`. */
export async function openAt(address, viewport = { width: 1280, height: 800 }) {
  const page = await harness.context.newPage()
  await page.setViewportSize(viewport)
  const problems = []
  page.on('console', (message) => {
    if (message.type() !== 'error') return
    // The browser reports a command's refusal (a 4xx answer of the served
    // program) as a failed load; an expected refusal is not a fault of the page.
    const where = message.location()?.url ?? ''
    if (
      /^Failed to load resource/.test(message.text()) &&
      expectedRefusals.some((command) => where.includes(`/ipc/${encodeURIComponent(command)}`))
    )
      return
    problems.push(`console: ${message.text()} ${where}`)
  })
  page.on('pageerror', (error) => problems.push(`page: ${error.message}`))
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`csp: ${event.violatedDirective} ${event.blockedURI}`)
    })
  })
  // The served program's update check would ask the configured update host;
  // tests send nothing off this machine, so the page gets the failure that an
  // unreachable host gives. A test that needs an offered update routes it itself.
  await page.route('**/ipc/plugin%3Aupdater%7Ccheck', (route) =>
    route.fulfill({
      status: 422,
      contentType: 'application/json',
      body: JSON.stringify('update check failed: no update host is reachable'),
    }),
  )
  await page.goto(address, { waitUntil: 'load' })
  await page.waitForSelector('.qv-page-shell')
  await page.evaluate(() => document.fonts.ready)
  return { page, problems }
}

// Commands refused in every run here: the automatic update check fails (quietly),
// and the program has no leftover finder yet, which the cleanup page takes as a
// platform without one.
const expectedRefusals = ['plugin:updater|check', 'scan_application_leftovers']

/** Elements whose text is cut although they do not mean to cut it, and overlapping header parts. */
export function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = []
    const cuttable = (el) => getComputedStyle(el).textOverflow === 'ellipsis' || el.closest('.qv-middle-ellipsis')
    for (const el of document.querySelectorAll(
      'button, h1, h2, p, .qv-result-summary *, .qv-selection-action-bar *, .qv-operation-progress-counter-value, .qv-operation-progress-counter-label',
    )) {
      const style = getComputedStyle(el)
      if (style.display === 'none' || el.getClientRects().length === 0 || cuttable(el)) continue
      if (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== 'visible')
        faults.push(`cut sideways: ${el.className || el.tagName} "${el.textContent.trim().slice(0, 40)}"`)
      if (el.scrollHeight > el.clientHeight + 2 && style.overflowY === 'hidden')
        faults.push(`cut vertically: ${el.className || el.tagName}`)
    }
    // Nothing may stick out of the box that frames it.
    for (const el of document.querySelectorAll(
      '.qv-operation-progress, .qv-empty-state, .qv-result-summary, .qv-result-filter-toolbar, .qv-selection-action-bar',
    )) {
      const frame = el.parentElement.closest(
        '.qv-result-workspace, .qv-operation-workspace-overlay, .qv-page-shell-content',
      )
      if (!frame) continue
      const inner = el.getBoundingClientRect()
      const outer = frame.getBoundingClientRect()
      if (inner.left < outer.left - 0.5 || inner.right > outer.right + 0.5)
        faults.push(`sticks out sideways: ${el.className}`)
    }
    // Inside the scope picker's open list: the text, the check mark and the
    // remove button of an option never cover each other, and no text is cut.
    const overlap = (a, b) =>
      a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5
    for (const option of document.querySelectorAll('.qv-scope-list .qv-scope-option')) {
      const label = option.querySelector('.qv-scope-option-label')
      if (!label) continue
      const text = document.createRange()
      text.selectNodeContents(label)
      const parts = [['text', text.getBoundingClientRect()]]
      for (const [name, selector] of [
        ['check mark', '.qv-scope-check'],
        ['remove button', '.qv-scope-remove'],
      ]) {
        const part = option.querySelector(selector)
        if (part) parts.push([name, part.getBoundingClientRect()])
      }
      const name = label.textContent.trim().slice(0, 40)
      for (let i = 0; i < parts.length; i += 1)
        for (let j = i + 1; j < parts.length; j += 1)
          if (overlap(parts[i][1], parts[j][1]))
            faults.push(`scope picker "${name}": ${parts[i][0]} overlaps ${parts[j][0]}`)
      if (label.scrollWidth > label.clientWidth + 1) faults.push(`scope picker "${name}": text cut`)
    }
    // A select shows its whole value, whatever its text-overflow says.
    // The width Chromium keeps for a select's drop-down arrow beside its text.
    const SELECT_ARROW_WIDTH = 20
    const pen = document.createElement('canvas').getContext('2d')
    for (const select of document.querySelectorAll('select')) {
      const style = getComputedStyle(select)
      const option = select.options[select.selectedIndex]
      if (!option || select.getClientRects().length === 0) continue
      pen.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
      const needed = pen.measureText(option.text).width
      const room =
        select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - SELECT_ARROW_WIDTH
      if (needed > room + 0.5) faults.push(`cut select: ${select.name} "${option.text.slice(0, 40)}"`)
    }
    const heading = document.querySelector('.qv-page-shell-heading')?.getBoundingClientRect()
    const actions = document.querySelector('.qv-page-shell-actions')?.getBoundingClientRect()
    if (heading && actions && heading.right > actions.left + 0.5 && heading.bottom > actions.top)
      faults.push('header heading overlaps its actions')
    return faults
  })
}

/**
 * Chooses a folder as the scope of the page shown, through the picker's
 * "Choose folder…" entry. The folder dialog belongs to the desktop window, so
 * its answer is given here as the dialog would give it; the check that the
 * folder exists is the served program's.
 */
export async function chooseScopeFolder(page, pageId, folder) {
  await page.route('**/ipc/plugin%3Adialog%7Copen', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(folder) }),
  )
  await page.click(`.content-page[data-page="${pageId}"] .qv-scope-trigger`)
  await page.click('.qv-scope-option:has-text("Choose folder…")')
  const name = folder.split('/').filter(Boolean).pop()
  await page.waitForFunction(
    ([id, label]) =>
      document.querySelector(`.content-page[data-page="${id}"] .qv-scope-trigger-label`)?.textContent.trim() === label,
    [pageId, name],
  )
  await page.unroute('**/ipc/plugin%3Adialog%7Copen')
}
