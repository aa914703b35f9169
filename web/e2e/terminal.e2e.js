import { test, expect, addMachine, admin, env, signIn, sql } from './support.js'

/** The lines the terminal shows, trimmed at the end. */
async function screenLines(term) {
  return (await term.locator('.xterm-rows').innerText()).split('\n').map((l) => l.replace(/\s+$/, ''))
}

async function run(page, term, command) {
  await term.click()
  await page.keyboard.type(command)
  await page.keyboard.press('Enter')
}

test('a terminal runs commands, follows the page size and opens in tabs', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  const row = await addMachine(page, 'term-sshd')
  const sockets = []
  page.on('websocket', (ws) => sockets.push(ws.url()))
  await row.getByTestId('machine-terminal-btn').click()
  await expect(page).toHaveURL(/#\/terminal/)
  const term = page.getByTestId('terminal').first()
  await expect(term).toHaveAttribute('data-state', 'open')
  // The terminal's socket went with a one-time ticket and no access token.
  const terminalSockets = sockets.filter((u) => /\/api\/machines\/\d+\/terminal\?/.test(u))
  expect(terminalSockets).toHaveLength(1)
  expect(terminalSockets[0]).toMatch(/[?&]ticket=[0-9a-f]{64}(&|$)/)
  expect(terminalSockets[0]).not.toMatch(/[?&]token=/)
  // The same ticket again, from the page, is refused: one message, then the close.
  const reuse = await page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const ws = new WebSocket(url)
        const got = []
        ws.onmessage = (e) => got.push(String(e.data))
        ws.onclose = () => resolve(got)
      }),
    terminalSockets[0],
  )
  expect(reuse).toEqual(['没有权限'])

  await run(page, term, 'echo hi')
  await expect.poll(async () => (await screenLines(term)).includes('hi'), { timeout: 15_000 }).toBe(true)

  // A smaller page gives a smaller terminal, and the shell learns the new size.
  const before = Number(await term.getAttribute('data-cols'))
  await page.setViewportSize({ width: 1000, height: 650 })
  await expect.poll(async () => Number(await term.getAttribute('data-cols'))).toBeLessThan(before)
  const cols = await term.getAttribute('data-cols')
  const rows = await term.getAttribute('data-rows')
  await run(page, term, 'clear; stty size')
  await expect.poll(async () => (await screenLines(term)).includes(`${rows} ${cols}`), { timeout: 15_000 }).toBe(true)

  // A second terminal opens in a tab of its own.
  await page.goto('/#/machines')
  await page.getByTestId('machine-table').locator('.el-table__row', { hasText: 'term-sshd' }).getByTestId('machine-terminal-btn').click()
  const tabs = page.getByTestId('terminal-tabs')
  await expect(tabs.locator('.el-tabs__item')).toHaveCount(2)
  const second = page.locator('.el-tab-pane:visible [data-test="terminal"]')
  await expect(second).toHaveAttribute('data-state', 'open')
  await run(page, second, 'echo second-tab')
  await expect.poll(async () => (await screenLines(second)).includes('second-tab'), { timeout: 15_000 }).toBe(true)
})

test('a terminal that cannot connect says why and reconnects on demand', async ({ page }) => {
  // A machine row whose port answers nothing (saving through the page would refuse it).
  sql(`INSERT INTO t_machine (name, ip, port, username, password, create_time, creator, update_time, modifier)
       VALUES ('term-later', '127.0.0.1', 1, '${env('KORVANE_TEST_SSH_USER')}', '${env('KORVANE_TEST_SSH_PASSWORD')}', NOW(6), 'admin', NOW(6), 'admin')`)
  const { username, password } = admin()
  await signIn(page, username, password)
  await page.goto('/#/machines')
  await page.getByTestId('machine-table').locator('.el-table__row', { hasText: 'term-later' }).getByTestId('machine-terminal-btn').click()
  const term = page.locator('.el-tab-pane:visible [data-test="terminal"]')
  await expect(term).toHaveAttribute('data-state', 'closed')
  await expect(page.locator('.el-tab-pane:visible [data-test="terminal-state"]')).toContainText('终端连接已断开：获取客户端错误（连接被拒绝：端口未开放）')

  // Once the machine is reachable, the reconnect button opens a working shell.
  sql(`UPDATE t_machine SET port = ${env('KORVANE_TEST_SSH_PORT')} WHERE name = 'term-later'`)
  await page.locator('.el-tab-pane:visible [data-test="terminal-reconnect"]').click()
  await expect(term).toHaveAttribute('data-state', 'open')
  await run(page, term, 'echo "again$((40 + 2))"')
  await expect.poll(async () => (await screenLines(term)).includes('again42'), { timeout: 15_000 }).toBe(true)
})

// Removing a machine closes its connection; an open terminal on it is told
// and ends.
test('removing a machine ends its open terminal with a message', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  const row = await addMachine(page, 'term-removed')
  await row.getByTestId('machine-terminal-btn').click()
  const term = page.locator('.el-tab-pane:visible [data-test="terminal"]')
  await expect(term).toHaveAttribute('data-state', 'open')
  await run(page, term, 'echo before-removal')
  await expect.poll(async () => (await screenLines(term)).includes('before-removal'), { timeout: 15_000 }).toBe(true)

  await page.goto('/#/machines')
  await page.getByTestId('machine-table').locator('.el-table__row', { hasText: 'term-removed' }).getByTestId('machine-del-btn').click()
  await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
  await expect(page.getByTestId('machine-table')).not.toContainText('term-removed')
  await page.goto('/#/terminal')
  await expect(term).toHaveAttribute('data-state', 'closed', { timeout: 15_000 })
  await expect(page.locator('.el-tab-pane:visible [data-test="terminal-state"]')).toContainText('终端连接已')
  await expect(page.locator('.el-tab-pane:visible [data-test="terminal-reconnect"]')).toBeVisible()
})

test('a terminal ticket is refused once its 30 s have passed', async ({ page }) => {
  test.setTimeout(120_000)
  const { username, password } = admin()
  await signIn(page, username, password)
  await addMachine(page, 'ticket-expiry')
  const id = sql("SELECT id FROM t_machine WHERE name = 'ticket-expiry'")[0][0]
  const got = await page.evaluate(async (machineId) => {
    const token = JSON.parse(sessionStorage.getItem('korvane-session')).token
    const res = await fetch(`/api/machines/${machineId}/terminal-ticket`, { method: 'POST', headers: { Authorization: token } })
    const { ticket } = (await res.json()).data
    await new Promise((resolve) => setTimeout(resolve, 31_000))
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:'
    return new Promise((resolve) => {
      const ws = new WebSocket(`${proto}//${location.host}/api/machines/${machineId}/terminal?ticket=${ticket}`)
      const messages = []
      ws.onmessage = (e) => messages.push(String(e.data))
      ws.onclose = () => resolve(messages)
    })
  }, id)
  expect(got).toEqual(['没有权限'])
})
