// Screenshots of the storage pages in the desktop window (WebKitGTK) on a
// private X server: node e2e/desktop-screenshots.mjs, after scripts/build.
// Each page scans a generated tree chosen through the saved scope
// preferences, so no native dialog is needed; the pictures, with the icons the
// icon theme draws, land in build/desktop-screenshots/storage-<page>.png.
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { makeSandbox, topDir } from './harness.mjs'
import { makeStorageSample } from './storage-sample.mjs'

const MIB = 1024 * 1024
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
// Where the sidebar entry and the empty state's start button lie in the 1280×800 window.
const PAGES = [
  { id: 'large-files', entry: [120, 124] },
  { id: 'duplicate-files', entry: [120, 166] },
  { id: 'analysis', entry: [120, 250] },
]
const START = [760, 467]

function startX() {
  return new Promise((resolve, reject) => {
    const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    })
    server.stdio[3].once('data', (chunk) => resolve({ server, display: `:${chunk.toString().trim()}` }))
    server.once('exit', () => reject(new Error('Xvfb ended')))
  })
}

const tool = (display, command, args) =>
  execFileSync(command, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim()

async function windowOf(display, program) {
  for (let i = 0; i < 100 && program.exitCode === null; i += 1) {
    try {
      const id = tool(display, 'xdotool', ['search', '--onlyvisible', '--name', '^QuillVane$']).split('\n')[0]
      if (id) return id
    } catch {
      // Not mapped yet.
    }
    await sleep(200)
  }
  throw new Error('the main window never showed')
}

const sandbox = makeSandbox()
const root = path.join(sandbox.dirs.home, 'Storage sample')
makeStorageSample(root)
const configDir = path.join(sandbox.dirs.config, 'app.quillvane.desktop')
fs.mkdirSync(configDir, { recursive: true })
fs.writeFileSync(
  path.join(configDir, 'settings.json'),
  JSON.stringify({
    settings: {
      language: 'en-US',
      theme: 'light',
      largeFileMinimumBytes: 50 * MIB,
      duplicateFileMinimumBytes: 200 * 1024,
      duplicateKeeperRule: 'shortestPath',
    },
    storageScopePreferences: {
      selectedPaths: { analysis: root, 'large-files': root, 'duplicate-files': root },
      recentFolders: [root],
    },
  }),
)
const shots = path.join(topDir, 'build', 'desktop-screenshots')
fs.mkdirSync(shots, { recursive: true })

const { server, display } = await startX()
const program = spawn(path.join(topDir, 'build', 'quillvane'), [], {
  env: { ...sandbox.env, DISPLAY: display },
  cwd: sandbox.dirs.home,
  stdio: 'ignore',
})
try {
  const id = await windowOf(display, program)
  await sleep(2500)
  const click = ([x, y]) => tool(display, 'xdotool', ['mousemove', '--window', id, String(x), String(y), 'click', '1'])
  for (const page of PAGES) {
    click(page.entry)
    await sleep(1200)
    click(START)
    // The scan, the icons and the paint.
    await sleep(4000)
    const file = path.join(shots, `storage-${page.id}.png`)
    tool(display, 'import', ['-window', id, file])
    console.log(path.relative(topDir, file))
  }
} finally {
  program.kill('SIGTERM')
  await sleep(500)
  server.kill('SIGTERM')
  fs.rmSync(sandbox.root, { recursive: true, force: true })
}
