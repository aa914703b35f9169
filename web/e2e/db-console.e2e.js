import { test, expect, admin, signIn } from './support.js'
import { readFileSync } from 'node:fs'

async function openConsole(page) {
  await page.goto('/#/db/query')
  await page.getByTestId('db-select').click()
  await page.locator('.el-select-dropdown__item', { hasText: 'web测试库' }).click()
  await expect(page.getByTestId('table-web_items')).toBeVisible()
}

async function typeSql(page, text) {
  const content = page.getByTestId('sql-editor').locator('.cm-content')
  await content.click()
  await page.keyboard.press('Control+A')
  await page.keyboard.press('Delete')
  await page.keyboard.insertText(text)
}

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
