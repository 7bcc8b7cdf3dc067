import { describe, expect, it } from 'vitest'
import { PathService, splitMiddleEllipsis } from '../src/services/path'
import { DiskLookup } from '../src/services/sort'

describe('path display and keys', () => {
  it.each([
    ['\\\\?\\C:\\Temp', 'C:\\Temp'],
    ['\\\\?\\UNC\\srv\\share\\a', '\\\\srv\\share\\a'],
    ['C:\\Temp', 'C:\\Temp'],
    ['/home/me', '/home/me'],
  ])('display of %s', (path, shown) => expect(PathService.display(path)).toBe(shown))

  it.each([
    ['C:\\Users\\me\\report.pdf', 'report.pdf'],
    ['C:\\', 'C:'],
    ['/', '/'],
    ['', ''],
    ['D:/data/logs/', 'logs'],
    ['/home/me/notes.txt', 'notes.txt'],
    ['/data/a\\b', 'a\\b'],
    ['//data//x//', 'x'],
  ])('file name of %s', (path, name) => expect(PathService.fileName(path)).toBe(name))

  it.each([
    ['C:/Users/Me/', 'c:\\users\\me'],
    ['\\\\?\\C:\\', 'c:'],
    ['C:', 'c:'],
    ['/', '/'],
    ['//', '/'],
    ['/Users/Me/', '/Users/Me'],
    ['/data//./scan/', '/data/scan'],
    ['/data/a\\b', '/data/a\\b'],
    ['/data/a\\', '/data/a\\'],
    ['\\\\SRV\\Share', '\\\\srv\\share'],
  ])('comparison key of %s', (path, key) => expect(PathService.comparisonKey(path)).toBe(key))

  it.each([
    ['c:\\users', 'c:', true],
    ['c:\\usersx', 'c:\\users', false],
    ['c:\\users', 'c:\\users', true],
    ['\\\\srv\\share\\a', '\\\\srv\\share', true],
    ['/tmp', '/', true],
    ['/data/Scan', '/data/scan', false],
    ['/data/scan/x', '/data/scan', true],
    ['/data/scanner', '/data/scan', false],
    ['/data/a\\b', '/data/a', false],
  ])('%s within %s: %s', (key, parent, inside) => expect(PathService.isSameOrChildKey(key, parent)).toBe(inside))

  it('a backslash in a Linux name is no separator', () => {
    const key = (p: string) => PathService.comparisonKey(p)
    expect(key('/data/a\\b')).not.toBe(key('/data/a/b'))
    expect(PathService.isSameOrChildKey(key('/data/a\\b'), key('/data/a'))).toBe(false)
    expect(PathService.isSameOrChildKey(key('/data/a/b'), key('/data/a'))).toBe(true)
  })

  it('disk lookup takes the deepest mount point and falls back', () => {
    const root = { mountPoint: 'C:\\' }
    const mount = { mountPoint: 'C:\\Data\\Mount\\' }
    const fallback = { mountPoint: 'X:\\' }
    expect(DiskLookup.findForPath([root, mount], 'C:\\Data\\Mount\\x', fallback)).toBe(mount)
    expect(DiskLookup.findForPath([root, mount], 'c:\\other', fallback)).toBe(root)
    expect(DiskLookup.findForPath([root, mount], '', fallback)).toBe(fallback)
    const slash = { mountPoint: '/' }
    const home = { mountPoint: '/home' }
    expect(DiskLookup.findForPath([slash, home], '/home/mika/a', null)).toBe(home)
    expect(DiskLookup.findForPath([slash, home], '/homework', null)).toBe(slash)
    expect(DiskLookup.findForPath([slash, home], '/home\\mika', null)).toBe(slash)
  })
})

describe('middle ellipsis split', () => {
  it('keeps the whole text up to twice the tail, then cuts a tail of that length', () => {
    expect(splitMiddleEllipsis('a'.repeat(24), 12)).toEqual({ start: 'a'.repeat(24), tail: '' })
    const text = `${'a'.repeat(13)}${'b'.repeat(12)}`
    expect(splitMiddleEllipsis(text, 12)).toEqual({ start: 'a'.repeat(13), tail: 'b'.repeat(12) })
    expect(splitMiddleEllipsis('x'.repeat(100), 0)).toEqual({ start: 'x'.repeat(100), tail: '' })
  })

  it('counts characters outside the basic plane once and never splits them', () => {
    const emoji = '📁'.repeat(5)
    const text = `${'a'.repeat(3)}${emoji}`
    // 8 code points, tail 3: the last three emoji, intact.
    expect(splitMiddleEllipsis(text, 3)).toEqual({ start: `aaa${'📁'.repeat(2)}`, tail: '📁'.repeat(3) })
    expect(splitMiddleEllipsis('📁'.repeat(6), 3)).toEqual({ start: '📁'.repeat(6), tail: '' })
  })
})
