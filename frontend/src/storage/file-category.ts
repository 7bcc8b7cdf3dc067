// File categories and glyph kinds by a file name's extension.

export const FileCategory = {
  all: 'all',
  video: 'video',
  audio: 'audio',
  image: 'image',
  document: 'document',
  archive: 'archive',
  other: 'other',
} as const
export type FileCategory = (typeof FileCategory)[keyof typeof FileCategory]
/** The order of the category filter. */
export const FILE_CATEGORY_ORDER: readonly FileCategory[] = [
  'all',
  'video',
  'audio',
  'image',
  'document',
  'archive',
  'other',
]

const VIDEO = ['mp4', 'mov', 'mkv', 'avi', 'wmv', 'webm', 'm4v', 'mpg', 'mpeg', 'flv', '3gp']
const AUDIO = ['mp3', 'wav', 'flac', 'aac', 'm4a', 'ogg', 'wma', 'aiff', 'opus']
const DOCUMENT = [
  'pdf',
  'doc',
  'docx',
  'odt',
  'rtf',
  'txt',
  'md',
  'epub',
  'xls',
  'xlsx',
  'ods',
  'csv',
  'ppt',
  'pptx',
  'odp',
]
const ARCHIVE = ['zip', '7z', 'rar', 'tar', 'gz', 'bz2', 'xz', 'tgz']
const IMAGE = [
  'jpg',
  'jpeg',
  'png',
  'gif',
  'webp',
  'heic',
  'tiff',
  'bmp',
  'svg',
  'ico',
  'avif',
  'dng',
  'cr2',
  'cr3',
  'nef',
  'arw',
  'orf',
  'rw2',
]

const CATEGORY_BY_EXTENSION = new Map<string, FileCategory>([
  ...VIDEO.map((e) => [e, FileCategory.video] as const),
  ...AUDIO.map((e) => [e, FileCategory.audio] as const),
  ...DOCUMENT.map((e) => [e, FileCategory.document] as const),
  ...ARCHIVE.map((e) => [e, FileCategory.archive] as const),
  ...IMAGE.map((e) => [e, FileCategory.image] as const),
])

export type FileVisualKind =
  | 'pdf'
  | 'spreadsheet'
  | 'presentation'
  | 'document'
  | 'text'
  | 'code'
  | 'data'
  | 'disk-image'
  | 'binary'
  | 'audio'
  | 'video'
  | 'image'
  | 'archive'
  | 'installer'
  | 'other'

/** Kinds in the order they are tested; the first match wins. */
const VISUAL_KINDS: readonly {
  kind: FileVisualKind
  extensions: readonly string[]
  glyph: string
  tint: string | null
}[] = [
  { kind: 'pdf', extensions: ['pdf'], glyph: 'fileText', tint: 'destructive' },
  { kind: 'spreadsheet', extensions: ['xls', 'xlsx', 'ods', 'csv'], glyph: 'fileSpreadsheet', tint: 'success' },
  { kind: 'presentation', extensions: ['ppt', 'pptx', 'odp'], glyph: 'filePresentation', tint: 'warning' },
  { kind: 'document', extensions: ['doc', 'docx', 'odt', 'rtf', 'epub'], glyph: 'fileText', tint: 'primary' },
  { kind: 'text', extensions: ['txt', 'md', 'log'], glyph: 'fileText', tint: null },
  {
    kind: 'code',
    extensions: [
      'js',
      'jsx',
      'ts',
      'tsx',
      'vue',
      'html',
      'htm',
      'css',
      'scss',
      'less',
      'json',
      'xml',
      'yaml',
      'yml',
      'toml',
      'ini',
      'sh',
      'zsh',
      'fish',
      'py',
      'rb',
      'rs',
      'go',
      'java',
      'kt',
      'swift',
      'c',
      'h',
      'cpp',
      'hpp',
    ],
    glyph: 'fileCode',
    tint: 'file-code',
  },
  { kind: 'data', extensions: ['db', 'sqlite', 'sqlite3', 'sql'], glyph: 'database', tint: 'file-data' },
  { kind: 'disk-image', extensions: ['dmg', 'iso'], glyph: 'disc', tint: 'file-package' },
  { kind: 'binary', extensions: ['bin', 'dat', 'dll', 'dylib', 'so'], glyph: 'fileSettings', tint: 'file-binary' },
  { kind: 'audio', extensions: AUDIO, glyph: 'fileAudio', tint: 'file-audio' },
  { kind: 'video', extensions: VIDEO, glyph: 'fileVideo', tint: 'file-code' },
  { kind: 'image', extensions: IMAGE, glyph: 'fileImage', tint: 'file-image' },
  { kind: 'archive', extensions: ARCHIVE, glyph: 'fileArchive', tint: 'warning' },
  {
    kind: 'installer',
    extensions: ['exe', 'msi', 'msix', 'appx', 'pkg', 'apk', 'deb', 'rpm'],
    glyph: 'package',
    tint: 'file-package',
  },
]
const OTHER_KIND = { kind: 'other' as FileVisualKind, glyph: 'file', tint: null as string | null }

export interface FileTypeDescriptor {
  extension: string
  extensionLabel: string
  kind: FileVisualKind
}

export class FileCategoryService {
  static extension(name: string): string {
    const parts = name.split(/[\\/]/)
    const last = parts[parts.length - 1] ?? ''
    const dot = last.lastIndexOf('.')
    if (dot <= 0 || dot === last.length - 1) return ''
    return last.slice(dot + 1).toLowerCase()
  }

  static category(name: string): FileCategory {
    return CATEGORY_BY_EXTENSION.get(FileCategoryService.extension(name)) ?? FileCategory.other
  }

  static categoryCounts(names: readonly string[]): Record<FileCategory, number> {
    const counts = Object.fromEntries(FILE_CATEGORY_ORDER.map((c) => [c, 0])) as Record<FileCategory, number>
    for (const name of names) {
      counts.all += 1
      counts[FileCategoryService.category(name)] += 1
    }
    return counts
  }

  static visual(extension: string): { kind: FileVisualKind; glyph: string; tint: string | null } {
    return VISUAL_KINDS.find((row) => row.extensions.includes(extension)) ?? OTHER_KIND
  }

  static visualKind(extension: string): FileVisualKind {
    return FileCategoryService.visual(extension).kind
  }

  static descriptor(name: string): FileTypeDescriptor {
    const extension = FileCategoryService.extension(name)
    return {
      extension,
      extensionLabel: extension.length >= 1 && extension.length <= 4 ? extension.toUpperCase() : '',
      kind: FileCategoryService.visualKind(extension),
    }
  }
}
