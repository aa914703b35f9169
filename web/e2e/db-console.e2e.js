import { test, expect, admin, signIn } from './support.js'
import { readFileSync } from 'node:fs'
import { openConsole, typeSql } from './db-console.js'

test.beforeEach(async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await openConsole(page)
})

test('Ctrl+Enter runs; columns keep the SELECT order with their types; NULL is shown apart from an empty text', async ({ page }) => {
  await typeSql(page, "SELECT qty, name, id, NULL AS nothing, '' AS blank FROM web_items WHERE id = 1")
  await page.keyboard.press('Control+Enter')
  await expect(page.getByTestId('result-meta')).toContainText('1 行')
  // The statement stayed one line: Ctrl+Enter did not insert a line break.
  await expect(page.getByTestId('sql-editor').locator('.cm-line')).toHaveCount(1)
  const heads = await page.getByTestId('col-head').allTextContents()
  expect(heads.map((h) => h.split(' ')[0])).toEqual(['qty', 'name', 'id', 'nothing', 'blank'])
  expect(heads[0]).toContain('INT')
  expect(heads[1]).toContain('VARCHAR')
  const grid = page.getByTestId('result-grid')
  await expect(grid.locator('.null-cell')).toHaveCount(1)
  await expect(grid.locator('.null-cell')).toHaveText('NULL')
})

test('the editor follows dark mode and back', async ({ page }) => {
  const editor = page.getByTestId('sql-editor').locator('.cm-editor')
  const background = () => editor.evaluate((e) => getComputedStyle(e).backgroundColor)
  const light = await background()
  await page.getByTestId('theme-toggle').click()
  await expect(page.locator('html')).toHaveClass(/dark/)
  await expect.poll(background).toBe('rgb(40, 44, 52)')
  await page.getByTestId('theme-toggle').click()
  await expect(page.locator('html')).not.toHaveClass(/dark/)
  await expect.poll(background).toBe(light)
})

test('the completion popup closes when the statement runs', async ({ page }) => {
  const content = page.getByTestId('sql-editor').locator('.cm-content')
  await typeSql(page, '')
  await content.click()
  await page.keyboard.type('select * from web_')
  await expect(page.locator('.cm-tooltip-autocomplete')).toBeVisible()
  await page.keyboard.press('Control+Enter')
  await expect(page.locator('.cm-tooltip-autocomplete')).toHaveCount(0)
})

test('the stop button ends a slow statement', async ({ page }) => {
  await typeSql(page, 'SELECT SLEEP(60)')
  await page.getByTestId('sql-run').click()
  await expect(page.getByTestId('sql-stop')).toBeVisible()
  await page.getByTestId('sql-stop').click()
  await expect(page.getByTestId('sql-error')).toContainText('查询已取消', { timeout: 30_000 })
  await expect(page.getByTestId('sql-stop')).toHaveCount(0)
})

test('export downloads a CSV whose first line is the header', async ({ page }) => {
  await typeSql(page, 'SELECT id, name FROM web_items ORDER BY id')
  await page.getByTestId('export').hover()
  const downloading = page.waitForEvent('download')
  await page.getByTestId('export-csv').click()
  const download = await downloading
  const text = readFileSync(await download.path(), 'utf8')
  expect(text.split('\r\n')[0]).toBe('id,name')
  expect(text).toBe('id,name\r\n1,alpha\r\n2,beta\r\n3,gamma\r\n')
})

test('a statement from the history drawer comes back into the editor; a table click previews it', async ({ page }) => {
  const statement = 'SELECT name FROM web_items WHERE qty >= 20 ORDER BY id'
  await typeSql(page, statement)
  await page.getByTestId('sql-run').click()
  await expect(page.getByTestId('result-meta')).toContainText('2 行')
  await typeSql(page, 'SELECT 1')
  await page.getByTestId('history-open').click()
  await page.getByTestId('history-row').filter({ hasText: statement }).first().click()
  await expect(page.getByTestId('sql-editor').locator('.cm-content')).toHaveText(statement)

  await page.getByTestId('table-web_items').click()
  await expect(page.getByTestId('sql-editor').locator('.cm-content')).toHaveText('SELECT * FROM `web_items` LIMIT 100')
  await expect(page.getByTestId('result-meta')).toContainText('3 行')

  // A reload keeps the database.
  await page.reload()
  await expect(page.getByTestId('table-web_items')).toBeVisible()
})

test('a clicked cell copies with Ctrl+C, its row and column from the bar; a header edge widens its column', async ({ page, context }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'])
  await typeSql(page, 'SELECT id, name, NULL AS nothing FROM web_items ORDER BY id')
  await page.keyboard.press('Control+Enter')
  await expect(page.getByTestId('result-meta')).toContainText('3 行')
  const grid = page.getByTestId('result-grid')
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText())

  await grid.getByTestId('cell').filter({ hasText: 'beta' }).click()
  await expect(grid.locator('.cell-selected')).toHaveText('beta')
  await page.keyboard.press('Control+C')
  await expect.poll(clipboard).toBe('beta')
  await page.getByTestId('copy-row').click()
  await expect.poll(clipboard).toBe('2\tbeta\t')
  await page.getByTestId('copy-column').click()
  await expect.poll(clipboard).toBe('alpha\nbeta\ngamma')

  const head = grid.getByTestId('col-head').nth(1)
  const before = (await head.boundingBox()).width
  const edge = await grid.getByTestId('col-resize').nth(1).boundingBox()
  await page.mouse.move(edge.x + edge.width / 2, edge.y + edge.height / 2)
  await page.mouse.down()
  await page.mouse.move(edge.x + 150, edge.y + edge.height / 2, { steps: 5 })
  await page.mouse.up()
  await expect.poll(async () => (await head.boundingBox()).width).toBeGreaterThan(before + 100)
  // The drag did not sort: the rows keep the statement's order.
  await expect(grid.getByTestId('cell').filter({ hasText: /^(alpha|beta|gamma)$/ })).toHaveText(['alpha', 'beta', 'gamma'])
})

test('Ctrl+Enter with a selection runs the selected statement alone', async ({ page }) => {
  await typeSql(page, "SELECT 'first' AS which\nSELECT 'second' AS which")
  await page.getByTestId('sql-editor').locator('.cm-line').nth(1).click()
  await page.keyboard.press('Home')
  await page.keyboard.press('Shift+End')
  await page.keyboard.press('Control+Enter')
  await expect(page.getByTestId('result-meta')).toContainText('1 行')
  await expect(page.getByTestId('result-grid').getByTestId('cell')).toHaveText(['second'])
})

test('a statement saved under a name comes back from the list of saved queries', async ({ page }) => {
  const statement = 'SELECT qty FROM web_items WHERE id = 3'
  await typeSql(page, statement)
  await page.getByTestId('saved-add').click()
  await page.locator('.el-message-box input').fill('第三件')
  await page.locator('.el-message-box').getByRole('button', { name: /OK|确定/ }).click()
  await expect(page.locator('.el-message--success')).toBeVisible()
  await typeSql(page, 'SELECT 1')
  await page.getByTestId('saved-select').click()
  await page.locator('.el-select-dropdown__item', { hasText: '第三件' }).click()
  await expect(page.getByTestId('sql-editor').locator('.cm-content')).toHaveText(statement)
  await page.getByTestId('saved-del').click()
  await page.locator('.el-message-box').getByRole('button', { name: /OK|确定/ }).click()
  await page.getByTestId('saved-select').click()
  await expect(page.locator('.el-select-dropdown__item', { hasText: '第三件' })).toHaveCount(0)
})

test('a header click sorts its column on the client, numbers by value with NULL first; a second click reverses', async ({ page }) => {
  await typeSql(page, 'SELECT 9 AS n UNION ALL SELECT 10 UNION ALL SELECT NULL UNION ALL SELECT 2')
  await page.keyboard.press('Control+Enter')
  await expect(page.getByTestId('result-meta')).toContainText('4 行')
  const grid = page.getByTestId('result-grid')
  const cells = grid.getByTestId('cell')
  await expect(cells).toHaveText(['9', '10', 'NULL', '2'])
  await grid.getByTestId('col-head').first().click()
  await expect(cells).toHaveText(['NULL', '2', '9', '10'])
  await grid.getByTestId('col-head').first().click()
  await expect(cells).toHaveText(['10', '9', '2', 'NULL'])
})
