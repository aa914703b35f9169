// The console's frame: how a session ends (also in another tab), the menu on a phone, dark mode,
// English, the filter boxes, the favicon and the terminal's WebSocket URL.
import { createHash } from 'node:crypto'
import { test, expect, admin, addMachine, input, restartServer, signIn, signOut, sql } from './support.js'

const ops = { username: 'frame-ops', password: 'frame-ops-pass-1' }

// Rows made once (a failed test starts a new worker, which runs this again).
test.beforeAll(() => {
  const digest = createHash('md5').update(ops.password).digest('hex')
  sql(`INSERT IGNORE INTO t_account (username, password, status, create_time, creator, update_time, modifier)
       VALUES ('${ops.username}', '${digest}', 1, NOW(6), 'admin', NOW(6), 'admin')`)
  // The administrator role: every menu and code.
  sql(`INSERT INTO t_account_role (account_id, role_id, create_time, creator)
       SELECT a.id, 1, NOW(6), 'admin' FROM t_account a WHERE a.username = '${ops.username}'
       AND NOT EXISTS (SELECT 1 FROM t_account_role r WHERE r.account_id = a.id AND r.role_id = 1)`)
  sql(`INSERT INTO t_role (name, status, remark, create_time, creator, update_time, modifier)
       SELECT '帧测试角色', 1, '', NOW(6), 'admin', NOW(6), 'admin' FROM DUAL
       WHERE NOT EXISTS (SELECT 1 FROM t_role WHERE name = '帧测试角色')`)
})

/** The administrator's token through the API. */
async function adminToken(request) {
  const { username, password } = admin()
  const res = await request.post('/api/sys/accounts/login', { data: { username, password } })
  const env = await res.json()
  expect(env.code).toBe(200)
  return env.data.token
}

test('the server restarted: the password asked over the page, the open dialog kept', async ({ page }) => {
  await signIn(page, ops.username, ops.password)
  await page.goto('/#/sys/roles')
  await page.getByTestId('add-role').click()
  const dialog = page.getByRole('dialog', { name: '新建角色' })
  await input(dialog, 'role-name').fill('会话结束测试')

  // After a restart the server no longer holds the account's codes; the
  // token itself stays valid.
  await restartServer()

  await dialog.getByTestId('role-save').click()
  const again = page.getByTestId('sign-in-again')
  await expect(again).toContainText('服务已重启')
  expect(sql("SELECT COUNT(*) FROM t_role WHERE name = '会话结束测试'")[0][0]).toBe('0')
  await input(again, 'again-password').fill('wrong-password-1')
  await again.getByTestId('again-submit').click()
  await expect(again.locator('.el-alert--error')).toBeVisible()
  await input(again, 'again-password').fill(ops.password)
  await again.getByTestId('again-submit').click()
  await expect(again).toBeHidden()
  // Same page, same dialog, same text: saving again now succeeds.
  await expect(page).toHaveURL(/#\/sys\/roles$/)
  await expect(input(dialog, 'role-name')).toHaveValue('会话结束测试')
  await dialog.getByTestId('role-save').click()
  await expect(dialog).toBeHidden()
  expect(sql("SELECT COUNT(*) FROM t_role WHERE name = '会话结束测试'")[0][0]).toBe('1')
})

test('a token that no longer passes: the sign-in page says the sign-in has expired', async ({ page }) => {
  await signIn(page, ops.username, ops.password)
  await page.goto('/#/sys/accounts')
  await expect(page.getByTestId('account-table')).toContainText(ops.username)
  // A token the server did not sign, as after a change of its key.
  await page.evaluate(() => {
    const s = JSON.parse(sessionStorage.getItem('korvane-session'))
    s.token = 'not-a-token'
    sessionStorage.setItem('korvane-session', JSON.stringify(s))
  })
  await page.reload()
  await expect(page.getByTestId('session-ended')).toContainText('登录已失效')
  await expect(page).toHaveURL(/redirect=/)
  // Signed in, the operator is back on the page.
  await input(page, 'username').fill(ops.username)
  await input(page, 'password').fill(ops.password)
  await page.getByTestId('login').click()
  await expect(page).toHaveURL(/#\/sys\/accounts$/)
  await expect(page.getByTestId('account-table')).toContainText(ops.username)
})

test('a disabled account is signed out when the page comes back into view', async ({ page, request }) => {
  const off = { username: 'frame-off', password: 'frame-off-pass-1' }
  const digest = createHash('md5').update(off.password).digest('hex')
  sql(`INSERT IGNORE INTO t_account (username, password, status, create_time, creator, update_time, modifier)
       VALUES ('${off.username}', '${digest}', 1, NOW(6), 'admin', NOW(6), 'admin')`)
  // No role: the home page is all it has.
  await signIn(page, off.username, off.password)
  // Looked at again with the account still enabled: nothing happens.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')))
  await expect(page.getByTestId('current-user')).toBeVisible()

  const token = await adminToken(request)
  const id = sql(`SELECT id FROM t_account WHERE username = '${off.username}'`)[0][0]
  const res = await request.put(`/api/sys/accounts/${id}/status`, { headers: { Authorization: token }, data: { status: 0 } })
  expect((await res.json()).code).toBe(200)
  // Disabling ends the account's tokens: the next look finds the session over.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')))
  await expect(page.getByTestId('session-ended')).toContainText('登录已失效')
  expect(await page.evaluate(() => sessionStorage.getItem('korvane-session'))).toBeNull()
})

test("signing out ends the account's tokens and signs out its other tab of the browser", async ({ page }) => {
  await signIn(page, ops.username, ops.password)
  const other = await page.context().newPage()
  await signIn(other, ops.username, ops.password)
  await other.goto('/#/sys/roles')
  await expect(other.getByTestId('role-table')).toContainText('超级管理员')
  const token = await other.evaluate(() => JSON.parse(sessionStorage.getItem('korvane-session')).token)

  await signOut(page)
  await expect(other.getByTestId('session-ended')).toContainText('另一个标签页退出登录')
  expect(await other.evaluate(() => sessionStorage.getItem('korvane-session'))).toBeNull()
  // The sign-out route ended the other tab's token as well.
  const res = await page.request.get('/api/sys/accounts/self', { headers: { Authorization: token } })
  expect((await res.json()).code).toBe(501)
  await other.close()
})

test('filter boxes narrow the account, role and resource lists', async ({ page }) => {
  await signIn(page, ops.username, ops.password)
  const cases = [
    { path: '/#/sys/accounts', table: 'account-table', word: 'FRAME-op', keeps: [ops.username], drops: 'admin', asks: '/api/sys/accounts' },
    { path: '/#/sys/roles', table: 'role-table', word: '超级', keeps: ['超级管理员'], drops: '帧测试角色', asks: '/api/sys/roles' },
    // A paged list asks the server for the rows; the tree is narrowed in the page and keeps the menus above a match.
    { path: '/#/sys/resources', table: 'resource-table', word: '执行脚', keeps: ['机器管理', '机器列表', '执行脚本', '多机执行脚本'], drops: '账号管理' },
  ]
  for (const c of cases) {
    await page.goto(c.path)
    const table = page.getByTestId(c.table)
    const rows = table.locator('.el-table__body .el-table__row')
    await expect(table).toContainText(c.keeps[0])
    await expect(table.locator('.el-table__body')).toContainText(c.drops)
    const asked = c.asks && page.waitForRequest((r) => { const u = new URL(r.url()); return u.pathname === c.asks && u.searchParams.get('keyword') === c.word })
    await input(page, 'list-filter').fill(c.word)
    if (asked) await asked
    await expect(rows).toHaveCount(c.keeps.length)
    for (const [i, text] of c.keeps.entries()) await expect(rows.nth(i)).toContainText(text)
    await input(page, 'list-filter').fill('no-such-row-anywhere')
    await expect(rows).toHaveCount(0)
    await input(page, 'list-filter').fill('')
    await expect(table).toContainText(c.drops)
  }
})

test('English: the sign-in page, the menu, the account and machine lists and the operation log', async ({ page }) => {
  await page.goto('/#/login')
  await page.getByTestId('locale-en').click()
  await expect(page.getByTestId('login')).toHaveText('Sign in')
  await expect(input(page, 'username')).toHaveAttribute('placeholder', 'User name')
  await signIn(page, ops.username, ops.password)
  await expect(page.getByTestId('side-menu')).toContainText('System')
  await page.goto('/#/sys/accounts')
  await expect(page.getByTestId('add-account')).toHaveText('New account')
  await expect(page.getByTestId('breadcrumb')).toContainText('Accounts')
  await expect(page.locator('html')).toHaveAttribute('lang', 'en')
  await expect(page).toHaveTitle('Korvane operations console')
  await page.goto('/#/machines')
  await expect(page.getByTestId('add-machine')).toHaveText('Add machine')
  await expect(page.getByTestId('machine-table').locator('thead')).toContainText('Reachability')
  await page.goto('/#/audit/logs')
  await expect(page.getByTestId('oplog-search')).toHaveText('Search')
  // Back to Chinese for the other tests (the choice is kept in the browser).
  await page.getByTestId('locale-zh-CN').click()
  await expect(page.getByTestId('oplog-search')).toHaveText('查询')
})

test('English: the file page with its dialog, and the SQL page with its result grid', async ({ page }) => {
  await signIn(page, ops.username, ops.password)
  const row = await addMachine(page, 'frame-en-machine')
  await page.getByTestId('locale-en').click()
  await row.getByTestId('machine-files-btn').click()
  await expect(page.getByTestId('files-machine')).toHaveText('frame-en-machine · File settings')
  await expect(page.getByTestId('entry-table').locator('thead')).toContainText('Path')
  await expect(page.getByTestId('file-browser')).toContainText('Pick a file setting on the left')
  await page.getByTestId('add-entry').click()
  const dialog = page.getByRole('dialog', { name: 'Add file setting' })
  await dialog.getByTestId('entry-save').click()
  await expect(dialog).toContainText('Enter a name')
  await expect(dialog).toContainText('Enter a path')
  await dialog.getByRole('button', { name: 'Cancel' }).click()
  await expect(dialog).toBeHidden()

  await page.goto('/#/db/query')
  await expect(page.getByTestId('sql-run')).toHaveText('Run (Ctrl+Enter)')
  await expect(page.getByTestId('history-open')).toHaveText('History')
  await expect(page.getByTestId('copy-row')).toHaveText('Copy row')
  await expect(page.getByTestId('db-select')).toContainText('Pick a database')
  // Back to Chinese for the other tests (the choice is kept in the browser).
  await page.getByTestId('locale-zh-CN').click()
  await expect(page.getByTestId('sql-run')).toHaveText('执行 (Ctrl+Enter)')
})

test('the menu collapses, highlights the page and has a terminal entry; ? lists the shortcuts', async ({ page }) => {
  await signIn(page, ops.username, ops.password)
  const row = await addMachine(page, 'frame-machine')
  await row.getByTestId('machine-files-btn').click()
  await expect(page).toHaveURL(/#\/machines\/\d+\/files\?name=frame-machine$/)
  await expect(page.getByTestId('menu-MachineList')).toHaveClass(/is-active/)
  await page.getByTestId('menu-MachineTerminal').click()
  await expect(page).toHaveURL(/#\/terminal$/)
  await expect(page.getByTestId('menu-MachineTerminal')).toHaveClass(/is-active/)

  const menu = page.getByTestId('side-menu')
  const wide = (await menu.boundingBox()).width
  await page.getByTestId('menu-toggle').click()
  await expect(menu).toHaveClass(/el-menu--collapse/)
  expect((await menu.boundingBox()).width).toBeLessThan(wide / 2)
  await page.getByTestId('menu-toggle').click()
  await expect(menu).not.toHaveClass(/el-menu--collapse/)

  await page.keyboard.press('?')
  await expect(page.getByTestId('shortcut-help')).toContainText('Alt+D')
})

test('phone: the menu is a drawer and the terminal is at least 40 columns, its URL without the token', async ({ browser }) => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, baseURL: process.env.KORVANE_WEB_BASE })
  const page = await context.newPage()
  const sockets = []
  page.on('websocket', (ws) => sockets.push(ws.url()))
  await signIn(page, ops.username, ops.password)
  await expect(page.getByTestId('side-menu')).toBeHidden()
  await page.getByTestId('menu-toggle').click()
  const drawer = page.getByTestId('side-menu')
  await expect(drawer).toBeVisible()
  await drawer.getByText('机器管理').click()
  await page.getByTestId('menu-MachineList').click()
  await expect(drawer).toBeHidden()
  const row = page.getByTestId('machine-table').locator('.el-table__row', { hasText: 'frame-machine' })
  await row.getByTestId('machine-terminal-btn').click()
  const term = page.getByTestId('terminal')
  await expect(term).toHaveAttribute('data-state', 'open', { timeout: 20_000 })
  expect(Number(await term.getAttribute('data-cols'))).toBeGreaterThanOrEqual(40)
  const token = await page.evaluate(() => JSON.parse(sessionStorage.getItem('korvane-session')).token)
  expect(sockets.length).toBeGreaterThan(0)
  for (const url of sockets) {
    expect(url).not.toContain('token=')
    expect(url).not.toContain(token)
  }
  await page.screenshot({ path: `${process.env.KORVANE_WEB_TEST_OUT}/screenshots/phone terminal.png` })
  await context.close()
})

test('dark mode follows the system and the toggle; the favicon is served', async ({ browser, request }) => {
  const context = await browser.newContext({ colorScheme: 'dark', baseURL: process.env.KORVANE_WEB_BASE })
  const page = await context.newPage()
  await signIn(page, ops.username, ops.password)
  await expect(page.locator('html')).toHaveClass(/dark/)
  await page.goto('/#/machines')
  await expect(page.getByTestId('machine-table')).toContainText('frame-machine')
  await page.screenshot({ path: `${process.env.KORVANE_WEB_TEST_OUT}/screenshots/dark machines.png` })
  const row = page.getByTestId('machine-table').locator('.el-table__row', { hasText: 'frame-machine' })
  await row.getByTestId('machine-terminal-btn').click()
  await expect(page.getByTestId('terminal')).toHaveAttribute('data-state', 'open', { timeout: 20_000 })
  await page.screenshot({ path: `${process.env.KORVANE_WEB_TEST_OUT}/screenshots/dark terminal.png` })
  const background = () => page.getByTestId('terminal').locator('.xterm-viewport').evaluate((e) => getComputedStyle(e).backgroundColor)
  expect(await background()).toBe('rgb(30, 30, 30)')
  await page.getByTestId('theme-toggle').click()
  await expect(page.locator('html')).not.toHaveClass(/dark/)
  // The terminal's colours follow.
  await expect.poll(background).toBe('rgb(255, 255, 255)')
  // The choice outlives a reload.
  await page.reload()
  await expect(page.getByTestId('current-user')).toBeVisible()
  await expect(page.locator('html')).not.toHaveClass(/dark/)
  await context.close()

  const icon = await request.get('/favicon.ico')
  expect(icon.status()).toBe(200)
  expect((await icon.body()).subarray(0, 4)).toEqual(Buffer.from([0, 0, 1, 0]))
})
