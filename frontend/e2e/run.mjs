// End-to-end tests in headless Chromium: node e2e/run.mjs
// One harness (server and browser) serves every file under e2e/tests/; a page's
// tests go into a file of their own there.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import './shared.mjs'

const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'tests')
for (const file of fs
  .readdirSync(dir)
  .filter((name) => name.endsWith('.mjs'))
  .sort()) {
  await import(path.join(dir, file))
}
