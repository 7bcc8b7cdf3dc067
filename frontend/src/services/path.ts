// Display form and comparison key of paths. The back end may hand over Windows
// long-path forms; everything here is pure text work and never fails.
//
// Native paths here are POSIX paths: compared by whole `/` components and by
// their exact text, so a `\` is an ordinary character of a name (`/data/a\b` is
// one name, not `/data/a/b`). Windows forms (a drive letter, or two leading
// backslashes) keep their own grammar: either slash separates, and drive and
// UNC paths compare without regard to case.

const LONG_UNC_PREFIX = '\\\\?\\UNC\\'
const LONG_PREFIX = '\\\\?\\'

function isWindowsForm(text: string): boolean {
  return /^[A-Za-z]:/.test(text) || text.startsWith('\\\\')
}

/** A POSIX path without repeated slashes, `.` components or a trailing slash. */
function normalPosix(text: string): string {
  const absolute = text.startsWith('/')
  const parts = text.split('/').filter((part) => part.length > 0 && part !== '.')
  const joined = parts.join('/')
  return absolute ? `/${joined}` : joined
}

export class PathService {
  static display(path: string): string {
    if (path.startsWith(LONG_UNC_PREFIX)) return `\\\\${path.slice(LONG_UNC_PREFIX.length)}`
    if (path.startsWith(LONG_PREFIX)) return path.slice(LONG_PREFIX.length)
    return path
  }

  static fileName(path: string): string {
    const display = PathService.display(path)
    const separators = isWindowsForm(display) ? /[\\/]/ : /\//
    const parts = display.split(separators).filter((part) => part.length > 0)
    if (parts.length > 0) return parts[parts.length - 1]
    return display.startsWith('/') ? '/' : display
  }

  static comparisonKey(path: string): string {
    const display = PathService.display(path)
    if (!isWindowsForm(display)) return normalPosix(display)
    let key = display.replace(/\//g, '\\')
    if (key !== '\\') key = key.replace(/\\+$/, '')
    return key.toLocaleLowerCase('en-US')
  }

  static isSameOrChildKey(key: string, parentKey: string): boolean {
    if (key === parentKey) return true
    if (parentKey === '/') return key.startsWith('/')
    if (parentKey === '\\') return key.startsWith('\\')
    const separator = isWindowsForm(parentKey) ? '\\' : '/'
    return key.startsWith(`${parentKey}${separator}`)
  }
}

/** Splits a text for the middle ellipsis: the start part and the tail that is always shown. */
export function splitMiddleEllipsis(text: string, tailLength: number): { start: string; tail: string } {
  const characters = Array.from(text)
  const n = Math.max(0, Math.floor(tailLength))
  if (n === 0 || characters.length <= 2 * n) return { start: text, tail: '' }
  const tailCount = Math.min(n, characters.length - 1)
  return {
    start: characters.slice(0, characters.length - tailCount).join(''),
    tail: characters.slice(characters.length - tailCount).join(''),
  }
}
