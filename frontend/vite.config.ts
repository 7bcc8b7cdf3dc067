import { type Plugin } from 'vite'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { createRequire } from 'node:module'
import { OUTLINE_B_GLYPHS } from './src/icons/glyph-lists.ts'

const require = createRequire(import.meta.url)

// The second outline set ships one JSON file with every glyph (several MB).
// This module exposes only the glyphs the icon kit names, so the bundle
// carries a few kilobytes instead of the whole set.
function tablerSubset(): Plugin {
  const id = 'virtual:tabler-outline-subset'
  const resolved = '\0' + id
  return {
    name: 'quillvane-tabler-subset',
    resolveId(source) {
      return source === id ? resolved : undefined
    },
    load(loadedId) {
      if (loadedId !== resolved) return undefined
      const all = require('@tabler/icons/tabler-nodes-outline.json') as Record<string, unknown>
      const subset: Record<string, unknown> = {}
      for (const glyph of OUTLINE_B_GLYPHS) {
        if (!all[glyph]) this.error(`outline glyph "${glyph}" is missing from @tabler/icons`)
        subset[glyph] = all[glyph]
      }
      return `export default ${JSON.stringify(subset)}`
    },
  }
}

export default defineConfig({
  plugins: [vue(), tablerSubset()],
  base: '/',
  define: {
    // vue-i18n: composition API only, messages compiled to an AST and walked
    // (never turned into code), no devtools in the product.
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_JIT_COMPILATION__: true,
    __INTLIFY_DROP_MESSAGE_COMPILER__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    chunkSizeWarningLimit: 900,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    // Tests state behaviour, not speed: a component test that mounts many rows
    // may take seconds on a machine busy with builds.
    testTimeout: 20_000,
  },
})
