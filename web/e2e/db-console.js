// Steps the database console's browser tests share.
import { expect } from './support.js'

/** Opens the console on the test database. */
export async function openConsole(page) {
  await page.goto('/#/db/query')
  await page.getByTestId('db-select').click()
  await page.locator('.el-select-dropdown__item', { hasText: 'web测试库' }).click()
  await expect(page.getByTestId('table-web_items')).toBeVisible()
}

/** Replaces the editor's text. */
export async function typeSql(page, text) {
  const content = page.getByTestId('sql-editor').locator('.cm-content')
  await content.click()
  await page.keyboard.press('Control+A')
  await page.keyboard.press('Delete')
  await page.keyboard.insertText(text)
}
