import { PathService } from '../services/path'
import type { DiskInfo } from '../types/ipc'

export interface AnalysisBreadcrumb {
  label: string
  path: string
}

export class AnalysisBreadcrumbs {
  static create(
    path: string,
    disk: Pick<DiskInfo, 'name' | 'mountPoint'> | null,
    localDiskLabel: string,
  ): AnalysisBreadcrumb[] {
    const display = PathService.display(path)
    if (!display) return []
    const drive = /^([A-Za-z]:)[\\/]*(.*)$/.exec(display)
    if (drive) {
      let current = `${drive[1]}\\`
      const crumbs = [{ label: `${localDiskLabel} (${drive[1]})`, path: current }]
      for (const part of drive[2].split(/[\\/]+/).filter(Boolean)) {
        current = `${current}${part}\\`
        crumbs.push({ label: part, path: current })
      }
      return crumbs
    }
    if (!display.startsWith('/')) return [{ label: display, path: display }]
    const mount = disk ? PathService.display(disk.mountPoint).replace(/\/+$/, '') || '/' : '/'
    const onDisk = mount === '/' ? true : display === mount || display.startsWith(`${mount}/`)
    const first = onDisk ? { label: disk?.name || mount, path: mount } : { label: '/', path: '/' }
    const crumbs = [first]
    let current = first.path
    for (const part of display.slice(first.path.length).split('/').filter(Boolean)) {
      current = current === '/' ? `/${part}` : `${current}/${part}`
      crumbs.push({ label: part, path: current })
    }
    return crumbs
  }
}
