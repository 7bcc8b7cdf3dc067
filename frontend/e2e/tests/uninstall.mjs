import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { makeSandbox, startBackEnd } from '../harness.mjs'
import { harness, layoutFaults, openAt, shotDir } from '../shared.mjs'
import { makeWinePrefix, solidIcon, USER_UNINSTALL_KEY } from '../wine-prefix.mjs'

const LANGUAGES = ['en-US', 'zh-CN', 'zh-TW', 'ja-JP']
const THEMES = ['light', 'dark']
const shown = '.content-page[data-page="application-uninstall"]'
const row = (name) => `${shown} .uninstall-row:has(.uninstall-row-name:text-is("${name}"))`

/**
 * Three registered applications: one whose uninstaller removes its own registration, one whose uninstaller
 * keeps going for 20 seconds (a stopped run leaves it to end on its own), one without uninstaller.
 */
function registerApplications(wine) {
  fs.mkdirSync(path.join(wine.driveC, 'qv', 'notes'), { recursive: true })
  fs.writeFileSync(path.join(wine.driveC, 'qv', 'notes.ico'), solidIcon(32, [40, 120, 220]))
  wine.register('QvNotes', {
    DisplayName: 'Contoso Notes',
    DisplayVersion: '2.4.1',
    Publisher: 'Contoso',
    EstimatedSize: 20480,
    InstallDate: '20240105',
    InstallLocation: 'C:\\qv\\notes',
    DisplayIcon: 'C:\\qv\\notes.ico',
    UninstallString: `C:\\windows\\system32\\reg.exe delete ${USER_UNINSTALL_KEY}\\QvNotes /f`,
  })
  wine.register('QvPlayer', {
    DisplayName: 'Fabrikam Player',
    DisplayVersion: '10.0',
    Publisher: 'Fabrikam',
    EstimatedSize: 5120,
    UninstallString: 'C:\\windows\\system32\\ping.exe -n 20 127.0.0.1',
  })
  wine.register('QvViewer', { DisplayName: 'Litware Viewer', Publisher: 'Litware', EstimatedSize: 1024 })
  wine.flush()
}

/** Asks the served program directly, outside the page, whether it knows a command. */
async function knowsCommand(address, command) {
  const url = new URL(address)
  const token = new URLSearchParams(url.hash.slice(1)).get('token')
  const answer = await fetch(new URL(`/ipc/${command}`, url), {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ selections: [], catalogRevision: '' }),
  })
  return answer.status !== 404
}

async function chooseLanguage(page, language, theme) {
  await page.click('.nav-item[data-page="settings"]')
  await page.selectOption('select[name="language"]', language)
  await page.selectOption('select[name="theme"]', theme)
  await page.waitForFunction(
    ([language, theme]) =>
      document.documentElement.lang === language && document.documentElement.dataset.theme === theme,
    [language, theme],
  )
  await page.click('.nav-item[data-page="application-uninstall"]')
}

describe('app uninstaller', () => {
  it('lists the registered applications, narrows them, uninstalls one and shows its history record', async (t) => {
    if (!harness.served) return t.skip('needs the served program')
    const sandbox = makeSandbox()
    const wine = makeWinePrefix(sandbox)
    if (!wine) return t.skip('needs Wine and the test prefix')
    registerApplications(wine)
    const server = await startBackEnd(sandbox)
    assert.ok(server, 'the served program did not start')
    const { page, problems } = await openAt(server.url)
    const faults = []
    const shoot = async (name) => {
      await page.waitForTimeout(150)
      await page.screenshot({ path: path.join(shotDir, `${name}.png`) })
      for (const fault of await layoutFaults(page)) faults.push(`${name}: ${fault}`)
    }
    try {
      if (!(await knowsCommand(server.url, 'prepare_application_uninstall_batch')))
        return t.skip('the served program has no uninstall commands yet')

      await page.click('.nav-item[data-page="application-uninstall"]')
      await page.waitForSelector(`${shown} .uninstall-start`)
      for (const language of LANGUAGES)
        for (const theme of THEMES) {
          await chooseLanguage(page, language, theme)
          await shoot(`uninstall-empty-${language}-${theme}`)
        }
      await chooseLanguage(page, 'en-US', 'light')

      await page.click(`${shown} .uninstall-start`)
      await page.waitForSelector(row('Contoso Notes'))
      const names = await page.$$eval(`${shown} .uninstall-row-name`, (nodes) => nodes.map((node) => node.textContent))
      for (const name of ['Contoso Notes', 'Fabrikam Player', 'Litware Viewer']) assert.ok(names.includes(name), name)
      assert.equal(await page.textContent(`${row('Contoso Notes')} .uninstall-row-origin`), 'Contoso · Version 2.4.1')
      assert.equal(await page.textContent(`${row('Contoso Notes')} .uninstall-row-size`), '20.0 MB')
      assert.equal((await page.textContent(`${row('Contoso Notes')} .uninstall-row-status`)).trim(), 'Ready')
      assert.equal(
        (await page.textContent(`${row('Litware Viewer')} .uninstall-row-status`)).trim(),
        'Uninstall unavailable',
      )
      // The icon the registration names, drawn by the back end.
      await page.waitForSelector(`${row('Contoso Notes')} .qv-application-icon-image[src^="data:image/png"]`)
      // Four chips on Windows data.
      assert.deepEqual(
        await page.$$eval(`${shown} .uninstall-filter`, (chips) => chips.map((chip) => chip.dataset.filter)),
        ['all', 'ready', 'running', 'unavailable'],
      )

      // Search, then a filter, narrow the list.
      await page.fill(`${shown} input[name="uninstall-search"]`, 'fabrik')
      await page.waitForFunction((sel) => document.querySelectorAll(`${sel} .uninstall-row`).length === 1, shown)
      assert.equal(await page.textContent(`${shown} .uninstall-row-name`), 'Fabrikam Player')
      await page.fill(`${shown} input[name="uninstall-search"]`, '')
      await page.click(`${shown} .uninstall-filter[data-filter="unavailable"]`)
      const unavailable = await page.$$eval(`${shown} .uninstall-row-name`, (nodes) => nodes.map((n) => n.textContent))
      assert.ok(unavailable.includes('Litware Viewer') && !unavailable.includes('Contoso Notes'))
      await page.click(`${shown} .uninstall-filter[data-filter="all"]`)

      for (const language of LANGUAGES)
        for (const theme of THEMES) {
          await chooseLanguage(page, language, theme)
          await page.click(`${row('Contoso Notes')} .uninstall-row-main`)
          await shoot(`uninstall-filled-${language}-${theme}`)
          await page.click(`${row('Contoso Notes')} .uninstall-row-main`)
        }
      await chooseLanguage(page, 'en-US', 'light')

      // A narrow frame drops the status and date columns, header and rows alike.
      await page.setViewportSize({ width: 820, height: 700 })
      await page.waitForFunction(
        (sel) => getComputedStyle(document.querySelector(`${sel} .uninstall-row-status`)).display === 'none',
        shown,
      )
      const hidden = await page.$$eval(`${shown} .uninstall-status-column, ${shown} .uninstall-date-column`, (nodes) =>
        nodes.every((node) => getComputedStyle(node).display === 'none'),
      )
      assert.equal(hidden, true)
      await shoot('uninstall-narrow')
      await page.setViewportSize({ width: 1280, height: 800 })

      // The row's action prepares at once; the dialog confirms the prepared batch.
      await page.click(`${row('Contoso Notes')} .uninstall-row-uninstall`)
      await page.waitForSelector('.qv-destructive-dialog-confirm:not([disabled])')
      assert.match(await page.textContent('.qv-destructive-dialog-title'), /Uninstall the selected 1 apps\?/)
      await page.click('.qv-destructive-dialog-confirm')
      await page.waitForSelector('[data-sonner-toast]:has-text("Application uninstall completed")')
      await page.waitForSelector(row('Contoso Notes'), { state: 'detached' })
      wine.flush()
      assert.equal(wine.hasUserKey('QvNotes'), false, 'the registration is still there')
      assert.equal(wine.hasUserKey('QvPlayer'), true)

      // The run's record, with its details.
      await page.click('.nav-item[data-page="history"]')
      const record = '.content-page[data-page="history"] .history-row[data-category="applicationUninstall"]'
      await page.waitForSelector(record)
      assert.match(await page.textContent(`${record} .history-row-line`), /1 app selected · 1 uninstalled/)
      await page.click(record)
      await page.waitForSelector('.qv-history-detail-line')
      assert.equal((await page.textContent('.qv-history-detail-line-name')).trim(), 'Contoso Notes')
      assert.equal(await page.textContent('.qv-history-detail-line-message'), 'Uninstall completed')
      await page.keyboard.press('Escape')

      // A run held by an uninstaller that keeps going: the execution view, then the stop through its confirmation.
      await page.click('.nav-item[data-page="application-uninstall"]')
      for (const language of LANGUAGES)
        for (const theme of THEMES) {
          await chooseLanguage(page, language, theme)
          await page.click(`${row('Fabrikam Player')} .uninstall-row-uninstall`)
          await page.waitForSelector('.qv-destructive-dialog-confirm:not([disabled])')
          await shoot(`uninstall-dialog-${language}-${theme}`)
          await page.click('.qv-destructive-dialog-confirm')
          await page.waitForSelector('.uninstall-execution-item[data-state="active"]')
          await shoot(`uninstall-running-${language}-${theme}`)
          await page.click('.uninstall-stop')
          await page.waitForSelector('.qv-destructive-dialog[data-details="false"]')
          await shoot(`uninstall-stop-${language}-${theme}`)
          await page.click('.qv-destructive-dialog[data-details="false"] .qv-destructive-dialog-confirm')
          await page.waitForSelector('.qv-destructive-dialog', { state: 'detached' })
          await page.waitForSelector('[data-sonner-toast][data-type="info"]')
          if (language === 'en-US' && theme === 'light')
            assert.match(await page.textContent('[data-sonner-toast]'), /Application uninstall stopped/)
        }
      // The stopped application is still listed: its uninstaller was never confirmed.
      assert.ok(await page.$(row('Fabrikam Player')))
      assert.deepEqual(faults, [])
      assert.deepEqual(problems, [])
    } finally {
      await page.close()
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    }
  })
})
