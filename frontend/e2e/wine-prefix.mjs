// A real Wine prefix for the end-to-end tests: a light copy of the build's
// template (made once by tests/support/make_wine_prefix.sh) at the sandbox's
// WINEPREFIX, with applications registered through Wine's own `reg add`.
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'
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

function crc32(buffer) {
  let crc = ~0
  for (const byte of buffer) {
    crc ^= byte
    for (let bit = 0; bit < 8; bit += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1))
  }
  return ~crc >>> 0
}

/** A square PNG of one colour, wrapped as an .ico file. */
export function solidIcon(size, [r, g, b]) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4)
    length.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
    const crc = Buffer.alloc(4)
    crc.writeUInt32BE(crc32(body))
    return Buffer.concat([length, body, crc])
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(size, 0)
  header.writeUInt32BE(size, 4)
  header.set([8, 6, 0, 0, 0], 8)
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(size * 4)])
  for (let x = 0; x < size; x += 1) row.set([r, g, b, 255], 1 + x * 4)
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: size }, () => row)))
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', pixels),
    chunk('IEND', Buffer.alloc(0)),
  ])
  const ico = Buffer.alloc(22)
  ico.writeUInt16LE(0, 0)
  ico.writeUInt16LE(1, 2)
  ico.writeUInt16LE(1, 4)
  ico.set([size >= 256 ? 0 : size, size >= 256 ? 0 : size, 0, 0], 6)
  ico.writeUInt16LE(1, 10)
  ico.writeUInt16LE(32, 12)
  ico.writeUInt32LE(png.length, 14)
  ico.writeUInt32LE(22, 18)
  return Buffer.concat([ico, png])
}
