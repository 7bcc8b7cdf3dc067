export class UpdateProgress {
  /** Downloaded share in percent (0 to 100, not rounded), or null while the size is unknown. */
  static percent(downloaded: number, total: number | null | undefined): number | null {
    if (typeof total !== 'number' || !(total > 0)) return null
    return Math.min(100, Math.max(0, (downloaded / total) * 100))
  }
}
