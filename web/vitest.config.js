// Unit tests of the browser console's modules (node, no browser).
import { defineConfig } from 'vitest/config'

export default defineConfig({
  test: { include: ['src/**/*.test.js'], environment: 'node' },
})
