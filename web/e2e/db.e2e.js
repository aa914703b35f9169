import { test, expect, admin, signIn, sql } from './support.js'
import { openConsole, typeSql } from './db-console.js'

test('a SELECT shows its rows, a refused statement its message, and the saved SQL comes back after a reload', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await openConsole(page)

  // Completion offers the tables of the hints route.
  const content = page.getByTestId('sql-editor').locator('.cm-content')
  await content.click()
  await page.keyboard.type('select * from web_')
  await expect(page.locator('.cm-tooltip-autocomplete')).toContainText('web_items')
  await page.keyboard.press('Escape')

  await typeSql(page, 'SELECT id, name, qty FROM web_items ORDER BY id')
  await page.getByTestId('sql-run').click()
  await expect(page.getByTestId('result-meta')).toContainText('3 行')
  const grid = page.getByTestId('result-grid')
  for (const name of ['alpha', 'beta', 'gamma']) await expect(grid).toContainText(name)
  await expect(grid).toContainText('qty')

  await typeSql(page, 'DELETE FROM web_items')
  await page.getByTestId('sql-run').click()
  await expect(page.getByTestId('sql-error')).toContainText('查询失败: 该sql非查询语句')
  expect(sql('SELECT COUNT(*) FROM web_items', process.env.KORVANE_WEB_MANAGED_SCHEMA)[0][0]).toBe('3')

  const saved = 'SELECT name FROM web_items WHERE qty > 15'
  await typeSql(page, saved)
  await page.getByTestId('sql-save').click()
  await expect(page.locator('.el-message--success')).toContainText('保存成功')
  await page.reload()
  await openConsole(page)
  await expect(page.getByTestId('sql-editor').locator('.cm-content')).toHaveText(saved)
  await page.getByTestId('sql-run').click()
  await expect(page.getByTestId('result-meta')).toContainText('2 行')
  await expect(page.getByTestId('result-grid')).toContainText('gamma')
})

test('100,000 rows stay in a virtually scrolled grid', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await openConsole(page)
  // seq_1_to_100000 is MariaDB's sequence engine: a SELECT of 100,000 generated rows.
  await typeSql(page, "SELECT seq AS n, CONCAT('row-', seq) AS label FROM seq_1_to_100000")
  await page.getByTestId('row-limit').click()
  await page.locator('.el-select-dropdown__item', { hasText: '最多 100000 行' }).click()
  await page.getByTestId('sql-run').click()
  await expect(page.getByTestId('result-meta')).toContainText('100000 行', { timeout: 30_000 })
  const grid = page.getByTestId('result-grid')
  await expect(grid).toContainText('row-1')
  // Only the rows in view are in the page.
  const rendered = await grid.locator('.el-table-v2__row').count()
  expect(rendered).toBeGreaterThan(0)
  expect(rendered).toBeLessThan(200)
  // Scroll the grid's scrolling element to its end.
  const scrolled = await grid.evaluate((root) => {
    const all = [root, ...root.querySelectorAll('*')]
    const el = all.find((e) => e.scrollHeight > e.clientHeight + 100000)
    if (!el) return 0
    el.scrollTop = el.scrollHeight
    el.dispatchEvent(new Event('scroll'))
    return el.scrollHeight
  })
  expect(scrolled).toBeGreaterThan(100000 * 30)
  await expect(grid).toContainText('row-100000')
  console.log(`grid rows in the page for 100000 results: ${rendered}`)
})
