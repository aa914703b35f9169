import { createServer } from 'node:net'
import { test, expect, addMachine, admin, input, signIn, sql } from './support.js'

/** A port on 127.0.0.1 that refuses connections: bound on port 0, then closed. */
async function closedPort() {
  const server = createServer()
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  await new Promise((resolve) => server.close(resolve))
  return port
}

test('the landing page shows every machine from the samples, the unreachable one first', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await addMachine(page, 'fleet-up')
  const port = await closedPort()
  sql(`INSERT INTO t_machine (name, ip, username, password, port)
       SELECT 'fleet-down', ip, username, password, ${port} FROM t_machine WHERE name = 'fleet-up'`)

  await page.goto('/#/')
  await input(page, 'fleet-filter').fill('fleet-')
  const tiles = page.getByTestId('fleet-tile')
  // The sampler reads both within a few seconds; the page refreshes by itself.
  await expect(tiles).toHaveCount(2, { timeout: 30_000 })
  await expect(tiles.nth(0)).toHaveAttribute('data-state', 'down', { timeout: 40_000 })
  await expect(tiles.nth(1)).toHaveAttribute('data-state', 'up', { timeout: 40_000 })
  await expect(tiles.nth(0).getByTestId('tile-name')).toHaveText('fleet-down')
  await expect(tiles.nth(0).getByTestId('tile-state')).toHaveText('不可达')
  await expect(tiles.nth(1).getByTestId('tile-cpu')).toHaveText(/^CPU \d+%$/)
  await expect(tiles.nth(1).getByTestId('tile-mem')).toHaveText(/^内存 \d+%$/)

  // The filter narrows the tiles.
  await input(page, 'fleet-filter').fill('fleet-up')
  await expect(tiles).toHaveCount(1)

  // A tile opens the status view, whose charts come from the stored samples.
  await tiles.nth(0).click()
  const status = page.getByTestId('machine-status')
  await expect(status.getByTestId('status-load')).toHaveText(/^\d+\.\d\d \/ \d+\.\d\d \/ \d+\.\d\d$/)
  const chart = status.getByTestId('history-chart').first()
  await expect(chart).toHaveAttribute('data-points', /^[1-9]\d*$/)
  await expect(chart.locator('canvas')).toHaveCount(1)
})
