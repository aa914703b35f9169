import { test, expect, addMachine, admin, env, input, signIn, sql } from './support.js'

test('a machine is removed from the machine page', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  const row = await addMachine(page, 'to-remove')
  await row.getByTestId('machine-del-btn').click()
  await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
  await expect(page.getByTestId('machine-table')).not.toContainText('to-remove')
  expect(sql("SELECT COUNT(*) FROM t_machine WHERE name = 'to-remove'")[0][0]).toBe('0')
})

test('a managed database is registered, queried, edited and removed on the console page', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await page.goto('/#/db/query')

  const fill = async (dialog, pw) => {
    await input(dialog, 'db-name').fill('网页注册库')
    await input(dialog, 'db-host').fill('127.0.0.1')
    await input(dialog, 'db-port').fill(env('KORVANE_TEST_MYSQL_PORT'))
    await input(dialog, 'db-username').fill(env('KORVANE_TEST_MYSQL_USER'))
    await input(dialog, 'db-password').fill(pw)
    await input(dialog, 'db-database').fill(env('KORVANE_WEB_MANAGED_SCHEMA'))
  }
  // A connection that fails is refused with the server's message and nothing is stored.
  await page.getByTestId('add-db').click()
  const dialog = page.getByRole('dialog', { name: '注册数据库' })
  await fill(dialog, 'not-the-password')
  await dialog.getByTestId('db-save').click()
  await expect(page.locator('.el-message--error')).toContainText('数据库连接失败')
  expect(sql("SELECT COUNT(*) FROM t_db WHERE name = '网页注册库'")[0][0]).toBe('0')
  await fill(dialog, env('KORVANE_TEST_MYSQL_PASSWORD'))
  await dialog.getByTestId('db-save').click()
  await expect(dialog).toBeHidden()
  const stored = sql("SELECT password FROM t_db WHERE name = '网页注册库'")[0][0]
  expect(stored.startsWith('enc:')).toBe(true)

  await page.getByTestId('db-select').click()
  await page.locator('.el-select-dropdown__item', { hasText: '网页注册库' }).click()
  await expect(page.getByTestId('table-web_items')).toBeVisible()
  await page.getByTestId('sql-editor').locator('.cm-content').click()
  await page.keyboard.insertText('SELECT name FROM web_items WHERE id = 2')
  await page.getByTestId('sql-run').click()
  await expect(page.getByTestId('result-grid')).toContainText('beta')

  // An edit with the password left empty keeps the stored one: the reopened
  // connection still signs in.
  await page.getByRole('button', { name: '编辑' }).click()
  const edit = page.getByRole('dialog', { name: '编辑数据库' })
  await expect(input(edit, 'db-password')).toHaveValue('')
  await input(edit, 'db-name').fill('网页注册库2')
  await edit.getByTestId('db-save').click()
  await expect(edit).toBeHidden()
  expect(sql("SELECT password FROM t_db WHERE name = '网页注册库2'")[0][0].startsWith('enc:')).toBe(true)
  await page.getByTestId('sql-editor').locator('.cm-content').click()
  await page.keyboard.press('Control+A')
  await page.keyboard.insertText('SELECT name FROM web_items WHERE id = 3')
  await page.getByTestId('sql-run').click()
  await expect(page.getByTestId('result-grid')).toContainText('gamma')

  await page.getByRole('button', { name: '删除' }).click()
  await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
  await expect(page.locator('.el-message--success', { hasText: '删除成功' })).toBeVisible()
  expect(sql("SELECT COUNT(*) FROM t_db WHERE name LIKE '网页注册库%'")[0][0]).toBe('0')
})
