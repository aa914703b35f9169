// Browser tests: Debian's chromium, headless, against a console server that
// e2e/global-setup.js starts with its own schema in the test MariaDB.
import { defineConfig } from '@playwright/test'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'

const here = dirname(fileURLToPath(import.meta.url))
export const outDir = process.env.KORVANE_WEB_TEST_OUT || join(here, '..', 'build', 'web-tests')

export default defineConfig({
  testDir: 'e2e',
  testMatch: '*.e2e.js',
  globalSetup: './e2e/global-setup.js',
  outputDir: join(outDir, 'results'),
  // One server and one schema serve every test; tests run one after another.
  workers: 1,
  fullyParallel: false,
  retries: 0,
  timeout: 60_000,
  globalTimeout: 15 * 60_000,
  expect: { timeout: 10_000 },
  reporter: [['list']],
  use: {
    headless: true,
    viewport: { width: 1400, height: 900 },
    testIdAttribute: 'data-test',
    actionTimeout: 15_000,
    navigationTimeout: 20_000,
    launchOptions: {
      executablePath: process.env.KORVANE_CHROMIUM || '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-dev-shm-usage'],
    },
  },
})
