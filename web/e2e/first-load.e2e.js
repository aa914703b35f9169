import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { test, expect, env } from './support.js'

test('the sign-in page transfers under 200 KiB compressed', async ({ page }) => {
  const loads = []
  page.on('requestfinished', async (request) => {
    const response = await request.response()
    const sizes = await request.sizes()
    loads.push({
      url: request.url(),
      bytes: sizes.responseHeadersSize + sizes.responseBodySize,
      encoding: (response && (await response.headerValue('content-encoding'))) || '',
    })
  })
  await page.goto('/')
  await expect(page.getByTestId('login')).toBeVisible()
  await page.waitForLoadState('networkidle')
  expect(loads.length).toBeGreaterThan(2)
  const total = loads.reduce((n, l) => n + l.bytes, 0)
  // Scripts and styles come precompressed (all but the smallest, which gzip would not shrink).
  const big = loads.filter((l) => /\.(js|css)$/.test(l.url) && l.bytes > 2048)
  expect(big.length).toBeGreaterThan(2)
  for (const l of big) expect(l.encoding, l.url).toBe('gzip')
  // The terminal, editor and two-step (QR code) chunks are not part of the first load.
  expect(loads.some((l) => /TerminalTabs|CodeEditor|TwoStep/.test(l.url))).toBe(false)
  const report = [`sign-in page: ${loads.length} requests, ${total} bytes transferred (${(total / 1024).toFixed(1)} KiB)`]
  for (const l of loads.sort((a, b) => b.bytes - a.bytes)) report.push(`${String(l.bytes).padStart(8)}  ${l.encoding || '-'}  ${new URL(l.url).pathname}`)
  writeFileSync(join(env('KORVANE_WEB_TEST_OUT'), 'first-load.txt'), report.join('\n') + '\n')
  console.log(report[0])
  expect(total).toBeLessThan(200 * 1024)
})
