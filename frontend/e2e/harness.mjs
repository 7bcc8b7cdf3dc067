// Starts what serves the page and a headless Chromium that opens it.
//
// With the back end built (build/quillvane), the page comes from
// `quillvane --serve` in a sandbox: fresh HOME, XDG folders, TMPDIR and
// WINEPREFIX, so nothing of the user's is read or written. Without it, Vite's
// preview server serves frontend/dist, and only the page itself is tested.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))
export const frontendDir = path.resolve(here, '..')
export const topDir = path.resolve(frontendDir, '..')

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export function makeSandbox() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillvane-e2e-'))
  const dirs = {}
  for (const name of ['home', 'data', 'config', 'cache', 'runtime', 'tmp', 'wine', 'browser']) {
    dirs[name] = path.join(root, name)
    fs.mkdirSync(dirs[name], { mode: 0o700 })
  }
  const env = { ...process.env }
  for (const key of [
    'USERPROFILE',
    'LOCALAPPDATA',
    'APPDATA',
    'SystemRoot',
    'ProgramFiles',
    'PROGRAMDATA',
    'TEMP',
    'SystemDrive',
  ]) {
    delete env[key]
  }
  Object.assign(env, {
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    TMPDIR: dirs.tmp,
    WINEPREFIX: dirs.wine,
  })
  return { root, dirs, env }
}

/** Waits for one line of a child's output that matches, or for the child to end. */
function waitForLine(child, pattern, limitMs) {
  return new Promise((resolve) => {
    let buffer = ''
    const done = (value) => {
      clearTimeout(timer)
      child.stdout.off('data', onData)
      child.off('exit', onExit)
      resolve(value)
    }
    const onData = (chunk) => {
      // Colour codes would split the address.
      buffer += chunk.toString().replace(/\x1b\[[0-9;]*m/g, '')
      const match = buffer.match(pattern)
      if (match) done(match)
    }
    const onExit = () => done(null)
    const timer = setTimeout(() => done(null), limitMs)
    child.stdout.on('data', onData)
    child.on('exit', onExit)
  })
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
    child.once('exit', () => {
      clearTimeout(timer)
      resolve()
    })
    child.kill('SIGTERM')
  })
}

/** The served program's executable, or null when it is not built. */
function backEndExecutable() {
  const executable = process.env.QUILLVANE_EXECUTABLE || path.join(topDir, 'build', 'quillvane')
  try {
    fs.accessSync(executable, fs.constants.X_OK)
    return executable
  } catch {
    return null
  }
}

/**
 * Starts `quillvane --serve` on the sandbox's folders, with `extraEnv` added to
 * its environment. Answers null when it is not built or prints no address.
 */
export async function startBackEnd(sandbox, extraEnv = {}) {
  const executable = backEndExecutable()
  if (!executable) return null
  const child = spawn(executable, ['--serve'], {
    env: { ...sandbox.env, ...extraEnv },
    cwd: sandbox.dirs.home,
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let stderr = ''
  child.stderr.on('data', (chunk) => (stderr += chunk.toString()))
  const match = await waitForLine(child, /QUILLVANE_SERVE_URL=(\S+)/, 30_000)
  if (!match) {
    await stop(child)
    // An executable that does not serve yet (or failed) leaves the preview to do the work.
    console.log(`# ${path.relative(topDir, executable)} --serve printed no address; using the preview server`)
    if (stderr.trim()) console.log(`# ${stderr.trim().split('\n').slice(-3).join('\n# ')}`)
    return null
  }
  // Keep reading its output so that a full pipe never stalls the program.
  child.stdout.resume()
  return { kind: 'back-end', url: match[1], stop: () => stop(child) }
}

async function startPreview(sandbox) {
  if (!fs.existsSync(path.join(frontendDir, 'dist', 'index.html'))) {
    throw new Error('frontend/dist is missing: run `npm run build` in frontend/ first')
  }
  const vite = path.join(frontendDir, 'node_modules', 'vite', 'bin', 'vite.js')
  const child = spawn(
    process.execPath,
    [vite, 'preview', '--host', '127.0.0.1', '--port', '0', '--strictPort', 'false'],
    {
      cwd: frontendDir,
      env: { ...sandbox.env, NO_COLOR: '1', FORCE_COLOR: '0' },
      stdio: ['ignore', 'pipe', 'pipe'],
    },
  )
  const match = await waitForLine(child, /(http:\/\/127\.0\.0\.1:\d+\/)/, 30_000)
  if (!match) {
    await stop(child)
    throw new Error('the preview server did not start')
  }
  return { kind: 'preview', url: match[1], stop: () => stop(child) }
}

export async function startHarness() {
  const sandbox = makeSandbox()
  let server = (await startBackEnd(sandbox)) ?? (await startPreview(sandbox))
  const context = await chromium.launchPersistentContext(sandbox.dirs.browser, {
    executablePath: process.env.QUILLVANE_CHROMIUM || '/usr/bin/chromium',
    args: CHROMIUM_FLAGS,
    headless: true,
    env: sandbox.env,
  })
  return {
    get server() {
      return server
    },
    sandbox,
    context,
    /** True when the real back end serves the page (else Vite's preview does). */
    get served() {
      return server.kind === 'back-end'
    },
    /** The page address with the given query, keeping the token fragment. */
    url(query = '') {
      const target = new URL(server.url)
      target.search = query
      return target.toString()
    },
    /** Stops the served program and starts it again on the same folders: a new port and token. */
    async restartBackEnd() {
      await server.stop()
      const next = await startBackEnd(sandbox)
      if (!next) throw new Error('the back end did not start again')
      server = next
    },
    async close() {
      await context.close().catch(() => {})
      await server.stop()
      fs.rmSync(sandbox.root, { recursive: true, force: true })
    },
  }
}
