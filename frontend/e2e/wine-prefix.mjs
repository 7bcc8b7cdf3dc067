// A real Wine prefix for the end-to-end tests: a light copy of the build's
// template (made once by tests/support/make_wine_prefix.sh) at the sandbox's
// WINEPREFIX, with applications registered through Wine's own `reg add`.
import fs from 'node:fs'
import path from 'node:path'
import { spawnSync } from 'node:child_process'
import { topDir } from './harness.mjs'

const TEMPLATE = path.join(topDir, 'build', 'tests', 'wine-prefix')
const WINE = ['/usr/bin/wine64', '/usr/bin/wine', '/usr/lib/wine/wine64'].find((candidate) => {
  try {
    fs.accessSync(candidate, fs.constants.X_OK)
    return true
  } catch {
    return false
  }
})
export const USER_UNINSTALL_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall'

function wineEnv(prefix) {
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', LC_ALL: 'C.UTF-8' }
  env.WINEDLLOVERRIDES = 'mscoree,mshtml=;winemenubuilder.exe=d'
  delete env.DISPLAY
  delete env.WAYLAND_DISPLAY
  return env
}

function wineserver() {
  const sibling = path.join(path.dirname(fs.realpathSync(WINE)), 'wineserver')
  return fs.existsSync(sibling) ? sibling : '/usr/bin/wineserver'
}

/** Makes the sandbox's prefix; answers null where Wine is missing or the template cannot be made. */
export function makeWinePrefix(sandbox) {
  if (!WINE) return null
  const script = path.join(topDir, 'tests', 'support', 'make_wine_prefix.sh')
  spawnSync(script, [TEMPLATE], { stdio: 'ignore', timeout: 330_000 })
  if (!fs.existsSync(path.join(TEMPLATE, '.quillvane-ready'))) return null
  const prefix = sandbox.dirs.wine
  fs.mkdirSync(path.join(prefix, 'dosdevices'), { recursive: true })
  for (const file of ['system.reg', 'user.reg', 'userdef.reg', '.update-timestamp'])
    if (fs.existsSync(path.join(TEMPLATE, file))) fs.copyFileSync(path.join(TEMPLATE, file), path.join(prefix, file))
  for (const folder of ['ProgramData', 'Program Files', 'Program Files (x86)'])
    fs.mkdirSync(path.join(prefix, 'drive_c', folder), { recursive: true })
  fs.cpSync(path.join(TEMPLATE, 'drive_c', 'users'), path.join(prefix, 'drive_c', 'users'), {
    recursive: true,
    verbatimSymlinks: true,
  })
  fs.symlinkSync(path.join(TEMPLATE, 'drive_c', 'windows'), path.join(prefix, 'drive_c', 'windows'))
  fs.symlinkSync('../drive_c', path.join(prefix, 'dosdevices', 'c:'))
  fs.symlinkSync('/', path.join(prefix, 'dosdevices', 'z:'))
  return {
    prefix,
    driveC: path.join(prefix, 'drive_c'),
    /** `reg add <key> /v <name> /t <type> /d <data> /f`, tried again when Wine could not reach its server. */
    regAdd(key, name, data, type = 'REG_SZ') {
      const args = [WINE, 'reg', 'add', key, '/v', name, '/t', type, '/d', String(data), '/f']
      for (let attempt = 0; attempt < 3; attempt += 1) {
        const run = spawnSync(args[0], args.slice(1), { env: wineEnv(prefix), stdio: 'ignore', timeout: 60_000 })
        if (run.status === 0) return
      }
      throw new Error(`reg add ${key} ${name} failed`)
    },
    /** Registers one application under the user's uninstall key. */
    register(keyName, values) {
      for (const [name, value] of Object.entries(values)) {
        const dword = typeof value === 'number'
        this.regAdd(`${USER_UNINSTALL_KEY}\\${keyName}`, name, value, dword ? 'REG_DWORD' : 'REG_SZ')
      }
    },
    /** Ends the prefix's server so the registry files on disk are current. */
    flush() {
      spawnSync(wineserver(), ['-w'], { env: wineEnv(prefix), stdio: 'ignore', timeout: 60_000 })
    },
    /** Whether user.reg still holds the key (the file, as the program reads it). */
    hasUserKey(keyName) {
      const text = fs.readFileSync(path.join(prefix, 'user.reg'), 'utf8')
      return text.includes(`\\\\Uninstall\\\\${keyName}]`)
    },
  }
}

/** A square .ico file of one colour: one 32-bit bitmap image, as Windows programs ship them. */
export function solidIcon(size, [r, g, b]) {
  const maskRow = Math.ceil(size / 32) * 4
  const info = Buffer.alloc(40)
  info.writeUInt32LE(40, 0)
  info.writeInt32LE(size, 4)
  info.writeInt32LE(size * 2, 8)
  info.writeUInt16LE(1, 12)
  info.writeUInt16LE(32, 14)
  const pixels = Buffer.alloc(size * size * 4)
  for (let i = 0; i < size * size; i += 1) pixels.set([b, g, r, 255], i * 4)
  const image = Buffer.concat([info, pixels, Buffer.alloc(maskRow * size)])
  const header = Buffer.alloc(22)
  header.writeUInt16LE(1, 2)
  header.writeUInt16LE(1, 4)
  header.set([size, size, 0, 0], 6)
  header.writeUInt16LE(1, 10)
  header.writeUInt16LE(32, 12)
  header.writeUInt32LE(image.length, 14)
  header.writeUInt32LE(22, 18)
  return Buffer.concat([header, image])
}
