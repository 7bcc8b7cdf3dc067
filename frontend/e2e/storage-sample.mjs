// A small tree that gives every storage page something to show: folders of
// several kinds, large sparse files, and duplicate photos and documents.
import fs from 'node:fs'
import path from 'node:path'

const MIB = 1024 * 1024

export function makeStorageSample(root) {
  const write = (relative, content) => {
    const file = path.join(root, relative)
    fs.mkdirSync(path.dirname(file), { recursive: true })
    fs.writeFileSync(file, content)
    return file
  }
  const sparse = (relative, bytes) => fs.truncateSync(write(relative, 'x'), bytes)
  sparse('Videos/holiday-2024-final-cut.mp4', 310 * MIB)
  sparse('Videos/interview.mov', 95 * MIB)
  sparse('Backups/system-image-2025-11-30.zip', 520 * MIB)
  sparse('Downloads/installer-x64.exe', 72 * MIB)
  sparse('Music/live-session.flac', 64 * MIB)
  for (let i = 0; i < 6; i += 1) {
    const photo = Buffer.alloc((300 + i * 40) * 1024, i + 1)
    write(`Pictures/2025/IMG_${1000 + i}.jpg`, photo)
    write(`Pictures/Imported/IMG_${1000 + i}.jpg`, photo)
  }
  const report = Buffer.alloc(900 * 1024, 9)
  write('Documents/Quarterly report.pdf', report)
  write('Documents/Archive/Quarterly report (copy).pdf', report)
  write('Documents/notes.txt', Buffer.alloc(2048, 3))
}
