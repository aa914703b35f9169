import { createServer } from 'node:net'
import { test, expect, addMachine, admin, input, signIn, sql } from './support.js'

// A machine that cannot be reached: a listener on 127.0.0.1 (port 0) that
// ends every connection at once, so that an SSH dial fails. It lives as long
// as this file's tests.
let deadEnd
test.beforeAll(async () => {
  deadEnd = createServer((socket) => socket.destroy())
  await new Promise((resolve) => deadEnd.listen(0, '127.0.0.1', resolve))
})
test.afterAll(async () => {
  await new Promise((resolve) => deadEnd.close(resolve))
})

test('the landing page shows every machine from the samples, the unreachable one first', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await addMachine(page, 'fleet-up')
  sql(`INSERT INTO t_machine (name, ip, username, password, port)
       SELECT 'fleet-down', ip, username, password, ${deadEnd.address().port} FROM t_machine WHERE name = 'fleet-up'`)

  await page.goto('/#/')
  await input(page, 'fleet-filter').fill('fleet-')
  const tiles = page.getByTestId('fleet-tile')
  // The sampler reads both within a few seconds; the page refreshes by itself.
  await expect(tiles).toHaveCount(2, { timeout: 30_000 })
  await expect(tiles.nth(0)).toHaveAttribute('data-state', 'down', { timeout: 40_000 })
  await expect(tiles.nth(1)).toHaveAttribute('data-state', 'up', { timeout: 40_000 })
  await expect(tiles.nth(0).getByTestId('tile-name')).toHaveText('fleet-down')
  await expect(tiles.nth(0).getByTestId('tile-state')).toHaveText('不可达')
  await expect(tiles.nth(0)).toContainText('从未正常采样')
  await expect(tiles.nth(1).getByTestId('tile-name')).toHaveText('fleet-up')
  await expect(tiles.nth(1).getByTestId('tile-cpu')).toHaveText(/^CPU \d+%$/)
  await expect(tiles.nth(1).getByTestId('tile-mem')).toHaveText(/^内存 \d+%$/)
  await expect(tiles.nth(1).getByTestId('tile-load')).toHaveText(/^负载 \d+\.\d\d \/ \d+ 核$/)
  await expect(tiles.nth(1)).toContainText(/上次正常：\d+ 秒前/)
  await expect(tiles.nth(1).getByTestId('tile-spark')).toHaveAttribute('data-points', /^[1-9]\d*$/)

  // The filter narrows the tiles.
  await input(page, 'fleet-filter').fill('fleet-up')
  await expect(tiles).toHaveCount(1)
  await expect(tiles.nth(0).getByTestId('tile-name')).toHaveText('fleet-up')
  await input(page, 'fleet-filter').fill('no-such-machine')
  await expect(tiles).toHaveCount(0)
  await input(page, 'fleet-filter').fill('fleet-up')

  // A tile opens the status view: the live reading, and charts of the
  // stored samples drawn by the chart library; terminal, files and scripts
  // are one click away.
  await tiles.nth(0).click()
  const status = page.getByTestId('machine-status')
  await expect(status.getByTestId('status-load')).toHaveText(/^\d+\.\d\d \/ \d+\.\d\d \/ \d+\.\d\d$/)
  const chart = status.getByTestId('history-chart').first()
  await expect(chart).toHaveAttribute('data-points', /^[1-9]\d*$/)
  await expect(chart.locator('canvas')).toHaveCount(1)
  await expect(page.getByTestId('fleet-terminal')).toBeVisible()
  await expect(page.getByTestId('fleet-scripts')).toBeVisible()
  await page.getByTestId('fleet-files').click()
  await expect(page).toHaveURL(/#\/machines\/\d+\/files$/)

  // The machine list tells reachability from the same samples, before any probe.
  await page.goto('/#/machines')
  await input(page, 'machine-filter').fill('fleet-')
  const rows = page.getByTestId('machine-table').locator('.el-table__row')
  await expect(rows.filter({ hasText: 'fleet-down' }).locator('.reach-bad')).toContainText('不可达（')
  await expect(rows.filter({ hasText: 'fleet-up' }).locator('.reach-ok')).toContainText('可达（')
})

test('below the tiles: the open terminal sessions and the latest operations', async ({ page, context }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  const row = await addMachine(page, 'fleet-activity')
  await row.getByTestId('machine-terminal-btn').click()
  await expect(page.getByTestId('terminal').first()).toHaveAttribute('data-state', 'open')

  // Another tab's landing page lists the session that is open and the
  // operations that led to it.
  const other = await context.newPage()
  await signIn(other, username, password)
  await other.goto('/#/')
  const sessions = other.getByTestId('fleet-sessions')
  await expect(sessions.locator('.el-table__row', { hasText: 'fleet-activity' })).toHaveCount(1)
  await expect(sessions.locator('.el-table__row', { hasText: 'fleet-activity' })).toContainText(username)
  // The sign-ins just made are among the latest operations (beside the
  // session listing the page itself asked for at the same time).
  const signInRow = other.getByTestId('fleet-ops').locator('.el-table__row', { hasText: '用户登录' }).first()
  await expect(signInRow).toContainText('成功')
})
