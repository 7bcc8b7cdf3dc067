// Display form and comparison key of paths. The back end may hand over Windows
// long-path forms; everything here is pure text work and never fails.

const LONG_UNC_PREFIX = '\\\\?\\UNC\\'
const LONG_PREFIX = '\\\\?\\'

function isWindowsForm(text: string): boolean {
  return /^[A-Za-z]:/.test(text) || text.startsWith('\\\\')
}

export class PathService {
  static display(path: string): string {
    if (path.startsWith(LONG_UNC_PREFIX)) return `\\\\${path.slice(LONG_UNC_PREFIX.length)}`
    if (path.startsWith(LONG_PREFIX)) return path.slice(LONG_PREFIX.length)
    return path
  }

  static fileName(path: string): string {
    const display = PathService.display(path)
    const trimmed = display.replace(/[\\/]+$/, '')
    if (!trimmed) return display.startsWith('/') ? '/' : display
    const parts = trimmed.split(/[\\/]/).filter((part) => part.length > 0)
    return parts.length > 0 ? parts[parts.length - 1] : trimmed
  }

  static comparisonKey(path: string): string {
    const display = PathService.display(path)
    const windows = isWindowsForm(display)
    let key = display.replace(/\//g, '\\')
    if (key !== '\\') key = key.replace(/\\+$/, '')
    return windows ? key.toLocaleLowerCase('en-US') : key
  }

  static isSameOrChildKey(key: string, parentKey: string): boolean {
    if (key === parentKey) return true
    if (parentKey === '\\') return key.startsWith('\\')
    return key.startsWith(`${parentKey}\\`)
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
