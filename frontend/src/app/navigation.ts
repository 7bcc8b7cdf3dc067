import { IconNames } from '../icons/icon-names'

export const PageId = {
  cleanup: 'cleanup',
  analysis: 'analysis',
  largeFiles: 'large-files',
  duplicateFiles: 'duplicate-files',
  applicationUninstall: 'application-uninstall',
  history: 'history',
  settings: 'settings',
} as const
export type PageId = (typeof PageId)[keyof typeof PageId]

export const DEFAULT_PAGE: PageId = PageId.cleanup
export const PAGE_IDS: readonly PageId[] = Object.values(PageId)

export function isPageId(value: unknown): value is PageId {
  return typeof value === 'string' && (PAGE_IDS as readonly string[]).includes(value)
}

export interface NavigationItem {
  id: PageId
  icon: string
}

export const PrimaryNavigation: readonly NavigationItem[] = [
  { id: PageId.cleanup, icon: IconNames.deepCleanup },
  { id: PageId.largeFiles, icon: IconNames.largeFiles },
  { id: PageId.duplicateFiles, icon: IconNames.duplicateFiles },
  { id: PageId.applicationUninstall, icon: IconNames.uninstall },
  { id: PageId.analysis, icon: IconNames.analysis },
]

export const SecondaryNavigation: readonly NavigationItem[] = [
  { id: PageId.history, icon: IconNames.history },
  { id: PageId.settings, icon: IconNames.settings },
]

export function navigationLabelKey(id: PageId): string {
  return `navigation.${id}`
}

export const SIDEBAR_EXPANDED_MIN_WIDTH = 1100

export function isSidebarExpanded(width: number): boolean {
  return width >= SIDEBAR_EXPANDED_MIN_WIDTH
}

export const PRODUCT_NAME = 'QuillVane'

/** The public addresses of the project. */
export const ProjectLinks = {
  website: 'https://quillvane.app',
  repository: 'https://github.com/quillvane/quillvane',
  issues: 'https://github.com/quillvane/quillvane/issues',
  license: 'https://github.com/quillvane/quillvane/blob/main/LICENSE',
} as const

/** The silent update check runs this long after the shell is mounted. */
export const AUTOMATIC_UPDATE_CHECK_DELAY_MS = 3000
/** The idle prefetch runs at the latest after this long, or after the fallback delay where there is no idle callback. */
export const PREFETCH_IDLE_TIMEOUT_MS = 1200
export const PREFETCH_FALLBACK_DELAY_MS = 200
export const CLOCK_TICK_MS = 1000
