import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { harness, layoutFaults, open, shotDir } from '../shared.mjs'

const PAGES = ['cleanup', 'large-files', 'duplicate-files', 'application-uninstall', 'analysis', 'history', 'settings']

/** Texts of several regions of the window, by language. */
const TEXTS = {
  'en-US': {
    settingsNav: 'Settings',
    cleanupNav: 'Deep Cleanup',
    minimize: 'Minimize',
    heading: 'Settings',
    language: 'Language',
  },
  'zh-CN': { settingsNav: '设置', cleanupNav: '深度清理', minimize: '最小化', heading: '设置', language: '语言' },
  'ja-JP': {
    settingsNav: '設定',
    cleanupNav: 'ディープクリーン',
    minimize: '最小化',
    heading: '設定',
    language: '言語',
  },
}

/** What the window shows in the regions of TEXTS, plus the document's language and theme. */
function windowTexts(page) {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    theme: document.documentElement.dataset.theme,
    settingsNav: document.querySelector('.nav-item[data-page="settings"]').getAttribute('aria-label'),
    cleanupNav: document.querySelector('.nav-item[data-page="cleanup"] .nav-label')?.textContent.trim(),
    minimize: document.querySelector('.window-control').getAttribute('aria-label'),
    heading: document.querySelector('.qv-settings-page .qv-page-shell-title')?.textContent.trim(),
    language: document.querySelector('select[name="language"]')?.getAttribute('aria-label'),
    // The kept-alive cleanup page is hidden but must follow the language too.
    cleanupHeading: document
      .querySelector('.content-page[data-page="cleanup"] .qv-page-shell-title')
      ?.textContent.trim(),
  }))
}

const settingsFile = () => path.join(harness.sandbox.dirs.config, 'app.quillvane.desktop', 'settings.json')

/** Polls until `read` answers something deep-equal to `expected` (saves are not awaited by the page). */
async function eventually(read, expected, limitMs = 5000) {
  const end = Date.now() + limitMs
  let last
  for (;;) {
    try {
      last = read()
      assert.deepEqual(last, expected)
      return
    } catch (error) {
      if (Date.now() > end) throw error
    }
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

/**
 * Sidebar labels that are cut, and settings choices wider than their select
 * (a select cuts its text without any overflow to measure, so the text is
 * measured with the select's own font against its content box less the arrow).
 */
function cutTexts(page) {
  return page.evaluate(() => {
    const cut = [...document.querySelectorAll('.nav-label')]
      .filter((el) => el.scrollWidth > el.clientWidth)
      .map((el) => el.textContent)
    const context = document.createElement('canvas').getContext('2d')
    for (const select of document.querySelectorAll('.qv-settings-page select')) {
      const style = getComputedStyle(select)
      context.font = style.font
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 20
      for (const option of select.options) if (context.measureText(option.text).width > room) cut.push(option.text)
    }
    return cut
  })
}

async function showPage(page, id) {
  await page.click(`.nav-item[data-page="${id}"]`)
  await page.waitForSelector(`.content-page[data-page="${id}"]:not([style*="display: none"])`)
}

describe('application shell', () => {
  it('replaces the start-up screen, navigates every page and keeps each page as it was', async () => {
    // As served, the mount point holds the start-up screen and nothing else.
    const served = await (await fetch(harness.url(''))).text()
    assert.match(served, /<div id="app">\s*<div class="startup-screen"[^>]*data-qv-drag-region/)

    // The window is asked to show itself only once the shell has replaced the start-up screen.
    const atShow = []
    const showRoute = '**/ipc/plugin%3Awindow%7Cshow'
    await harness.context.route(showRoute, async (route) => {
      const frame = route.request().frame()
      atShow.push(
        await frame.evaluate(() => [
          !!document.querySelector('.app-shell'),
          !!document.querySelector('.startup-screen'),
        ]),
      )
      await route.continue()
    })
    // Short enough that the settings page scrolls.
    const { page, problems } = await open('', { width: 1280, height: 520 })
    await eventually(() => atShow, [[true, false]])
    await harness.context.unroute(showRoute)
    assert.equal(await page.locator('.startup-screen').count(), 0)
    assert.equal(await page.locator('.window-titlebar--windows .window-control').count(), 3)

    for (const id of PAGES) {
      await showPage(page, id)
      const state = await page.evaluate((id) => {
        const shown = [...document.querySelectorAll('.content-page')].filter((el) => el.style.display !== 'none')
        const element = document.querySelector(`.content-page[data-page="${id}"]`)
        element.__kept = id
        return {
          shown: shown.map((el) => el.dataset.page),
          current: document.querySelector(`.nav-item[data-page="${id}"]`).getAttribute('aria-current'),
          label: document.querySelector(`.nav-item[data-page="${id}"]`).getAttribute('aria-label'),
          heading: element.querySelector('.qv-page-shell-title')?.textContent.trim(),
        }
      }, id)
      assert.deepEqual(state.shown, [id])
      assert.equal(state.current, 'page')
      // The duplicate page names itself more fully than its sidebar entry.
      assert.equal(state.heading, id === 'duplicate-files' ? 'Duplicate File Cleanup' : state.label)
      assert.deepEqual(await layoutFaults(page), [], id)
    }

    // Scroll the settings page, then go through every other page and back.
    const scroller = '.content-page[data-page="settings"] .qv-page-shell-content'
    const scrolled = await page.evaluate((selector) => {
      const el = document.querySelector(selector)
      el.scrollTop = 120
      return el.scrollTop
    }, scroller)
    assert.ok(scrolled > 0, 'the settings page should scroll at this height')
    for (const id of [...PAGES].reverse()) await showPage(page, id)
    await showPage(page, 'settings')
    assert.equal(await page.evaluate((selector) => document.querySelector(selector).scrollTop, scroller), scrolled)
    // Every page is the element it was on its first visit.
    const kept = await page.evaluate(() =>
      [...document.querySelectorAll('.content-page')].map((el) => [el.dataset.page, el.__kept]),
    )
    assert.equal(kept.length, PAGES.length)
    for (const [id, mark] of kept) assert.equal(mark, id)

    // The title bar's buttons reach the served window.
    const toggled = page.waitForResponse((response) =>
      response.url().endsWith('/ipc/plugin%3Awindow%7Ctoggle_maximize'),
    )
    await page.click('.window-control:nth-child(2)')
    assert.equal((await toggled).status(), 200)

    await page.screenshot({ path: path.join(shotDir, 'app-shell.png') })
    assert.deepEqual(problems, [])
    await page.close()
  })

  it('re-renders the whole window in the chosen language and theme, and both survive a restart', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    let { page, problems } = await open('')
    await showPage(page, 'settings')
    assert.deepEqual(await windowTexts(page), {
      lang: 'en-US',
      theme: 'light',
      cleanupHeading: TEXTS['en-US'].cleanupNav,
      ...TEXTS['en-US'],
    })
    // Nothing is written before the first change.
    assert.equal(fs.existsSync(settingsFile()), false)

    const light = await page.evaluate(() => getComputedStyle(document.querySelector('.content-shell')).backgroundColor)
    for (const lang of ['zh-CN', 'ja-JP']) {
      await page.selectOption('select[name="language"]', lang)
      await page.waitForFunction((lang) => document.documentElement.lang === lang, lang)
      assert.deepEqual(await windowTexts(page), {
        lang,
        theme: 'light',
        cleanupHeading: TEXTS[lang].cleanupNav,
        ...TEXTS[lang],
      })
    }
    // At the window's default size nothing of the sidebar or the settings choices is cut, in any language.
    for (const lang of ['en-US', 'zh-CN', 'zh-TW', 'ja-JP']) {
      await page.selectOption('select[name="language"]', lang)
      await page.waitForFunction((lang) => document.documentElement.lang === lang, lang)
      assert.deepEqual(await cutTexts(page), [], lang)
    }
    await page.selectOption('select[name="theme"]', 'dark')
    await page.selectOption('select[name="duplicate-minimum"]', '10485760')
    await page.selectOption('select[name="keeper-rule"]', 'newestModified')
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark')
    assert.notEqual(
      await page.evaluate(() => getComputedStyle(document.querySelector('.content-shell')).backgroundColor),
      light,
    )

    const chosen = {
      language: 'ja-JP',
      theme: 'dark',
      largeFileMinimumBytes: 104857600,
      duplicateFileMinimumBytes: 10485760,
      duplicateKeeperRule: 'newestModified',
    }
    await eventually(() => JSON.parse(fs.readFileSync(settingsFile(), 'utf8')), { settings: chosen })
    assert.deepEqual(problems, [])
    await page.close()

    await harness.restartBackEnd()
    ;({ page, problems } = await open(''))
    // Applied before the shell replaced the start-up screen, with no page visited.
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja-JP')
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark')
    await showPage(page, 'settings')
    assert.deepEqual(await windowTexts(page), {
      lang: 'ja-JP',
      theme: 'dark',
      cleanupHeading: TEXTS['ja-JP'].cleanupNav,
      ...TEXTS['ja-JP'],
    })
    assert.deepEqual(
      await page.evaluate(() =>
        ['language', 'theme', 'duplicate-minimum', 'keeper-rule'].map(
          (name) => document.querySelector(`select[name="${name}"]`).value,
        ),
      ),
      ['ja-JP', 'dark', '10485760', 'newestModified'],
    )
    await page.screenshot({ path: path.join(shotDir, 'app-shell-settings-ja-JP-dark.png') })
    assert.deepEqual(problems, [])
    await page.close()
  })

  it('opens the about dialog and shows offered release notes only as sanitised text', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    const { page, problems } = await open('')
    // The silent check 3 s after start closes the dialog when it ends (the
    // dialog follows the last check's kind); wait for it to be over.
    const silent = await page.waitForResponse((response) => response.url().endsWith('/ipc/plugin%3Aupdater%7Ccheck'))
    assert.notEqual(silent.status(), 200)
    await showPage(page, 'settings')
    await page.click('.settings-about-row')
    await page.waitForSelector('.qv-about-dialog')
    assert.match(await page.textContent('.qv-about-dialog'), /QuillVane/)
    assert.match(await page.textContent('.qv-about-version'), /1\.0\.3/)
    await page.screenshot({ path: path.join(shotDir, 'app-shell-about.png') })

    // No update host is reachable here: the check's answer stands in for one
    // that offers a release whose notes try every way to run code.
    const checks = []
    await page.route('**/ipc/plugin%3Aupdater%7Ccheck', (route) => {
      checks.push(route.request().postDataJSON())
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({
          rid: 7,
          currentVersion: '1.0.3',
          version: '9.9.9',
          date: null,
          body: [
            '## Fixes',
            'See [the notes](https://example.com/notes) <script>window.__ran = "script"</script>',
            '<img src="x" onerror="window.__ran = \'img\'">',
            "[a trap](javascript:window.__ran='markdown-link')",
            '<a href="javascript:window.__ran=\'html-link\'" onclick="window.__ran=\'handler\'">another trap</a>',
            '<iframe src="https://example.com/frame"></iframe>',
            '<p onmouseover="window.__ran=\'hover\'" style="color:red">styled</p>',
          ].join('\n'),
        }),
      })
    })
    const opened = []
    await page.route('**/ipc/plugin%3Aopener%7Copen_url', (route) => {
      opened.push(route.request().postDataJSON().url)
      route.fulfill({ status: 200, contentType: 'application/json', body: 'null' })
    })
    await page.click('.qv-about-footer .qv-button:last-child')
    await page.waitForSelector('.qv-about-notes .qv-safe-rich-text')

    const notes = await page.evaluate(() => {
      const block = document.querySelector('.qv-safe-rich-text')
      const elements = [...block.querySelectorAll('*')]
      return {
        tags: [...new Set(elements.map((el) => el.tagName.toLowerCase()))].sort(),
        attributes: [...new Set(elements.flatMap((el) => [...el.attributes].map((a) => a.name)))].sort(),
        hrefs: [...block.querySelectorAll('a')].map((a) => a.getAttribute('href')),
        heading: block.querySelector('h2')?.textContent,
      }
    })
    assert.deepEqual(notes.tags, ['a', 'br', 'h2', 'p'])
    assert.deepEqual(notes.attributes, ['href'])
    assert.deepEqual(notes.hrefs, ['https://example.com/notes', null, null])
    assert.equal(notes.heading, 'Fixes')
    await page.hover('.qv-safe-rich-text p:last-child')
    await page.click('text=a trap')
    await page.click('text=another trap')
    await page.click('text=the notes')
    assert.equal(await page.evaluate(() => window.__ran), undefined)
    assert.deepEqual(opened, ['https://example.com/notes'])

    // The check carried the language and the installation id kept by the store.
    const identity = JSON.parse(
      fs.readFileSync(path.join(harness.sandbox.dirs.config, 'app.quillvane.desktop', 'installation.json'), 'utf8'),
    )
    const manual = checks.at(-1)
    assert.equal(manual.timeout, 15000)
    const headers = Object.fromEntries(manual.headers)
    const language = await page.evaluate(() => document.documentElement.lang)
    assert.equal(headers['Accept-Language'], language)
    assert.equal(headers['x-quillvane-locale'], language)
    assert.equal(headers['x-quillvane-install-id'], identity.identity.installId)

    await page.screenshot({ path: path.join(shotDir, 'app-shell-update-notes.png') })
    await page.keyboard.press('Escape')
    await page.waitForSelector('.qv-about-dialog', { state: 'detached' })
    // The browser reports the handler and style attributes of the hostile notes
    // when the sanitiser parses them into its inert document: the policy blocks
    // them there too. Nothing else may show up.
    const blockedAttribute =
      /^console: (Executing inline event handler|Applying inline style) violates|^console: csp: (script|style)-src-attr inline/
    assert.ok(problems.some((problem) => blockedAttribute.test(problem)))
    assert.deepEqual(
      problems.filter((problem) => !blockedAttribute.test(problem)),
      [],
    )
    await page.close()
  })
})
