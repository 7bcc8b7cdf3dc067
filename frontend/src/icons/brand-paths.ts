import {
  siCmake,
  siGodotengine,
  siGradle,
  siHomebrew,
  siHuggingface,
  siJetbrains,
  siOllama,
  siXcode,
} from 'simple-icons'

// Single-path brand marks on a 24-unit grid, by icon name.
export const BRAND_PATHS: Record<string, string> = {
  brandCmake: siCmake.path,
  brandGodot: siGodotengine.path,
  brandGradle: siGradle.path,
  brandHomebrew: siHomebrew.path,
  brandHuggingface: siHuggingface.path,
  brandJetbrains: siJetbrains.path,
  brandOllama: siOllama.path,
  brandXcode: siXcode.path,
}
