import { test, expect, admin, input, signIn, sql } from './support.js'

test('a resource is created, disabled, refused a duplicate code and deleted on the resource page', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await page.goto('/#/sys/resources')
  const table = page.getByTestId('resource-table')
  await expect(table).toContainText('机器列表')

  await page.getByTestId('add-resource').click()
  let dialog = page.getByRole('dialog', { name: '新建资源' })
  await input(dialog, 'resource-name').fill('网页测试菜单')
  await input(dialog, 'resource-code').fill('web-test-menu')
  await dialog.getByPlaceholder('如 MachineList').fill('Home')
  await dialog.getByTestId('resource-save').click()
  await expect(dialog).toBeHidden()
  const row = table.locator('.el-table__row', { hasText: '网页测试菜单' })
  const statusTag = row.locator('.el-tag').nth(1)
  await expect(statusTag).toHaveText('启用')
  const [id, meta] = sql("SELECT id, meta FROM t_resource WHERE code = 'web-test-menu'")[0]
  expect(JSON.parse(meta)).toEqual({ routeName: 'Home' })

  // The same code again is refused with the server's message.
  await page.getByTestId('add-resource').click()
  dialog = page.getByRole('dialog', { name: '新建资源' })
  await input(dialog, 'resource-name').fill('重复')
  await input(dialog, 'resource-code').fill('web-test-menu')
  await dialog.getByTestId('resource-save').click()
  await expect(page.locator('.el-message--error')).toContainText('该code已存在')
  await dialog.getByRole('button', { name: '取消' }).click()

  await row.getByRole('button', { name: '禁用' }).click()
  await expect(statusTag).toHaveText('禁用')
  await expect(row.getByRole('button', { name: '启用' })).toBeVisible()
  expect(sql(`SELECT status FROM t_resource WHERE id = ${id}`)[0][0]).toBe('-1')

  await row.getByRole('button', { name: '删除' }).click()
  await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
  await expect(table).not.toContainText('网页测试菜单')
  expect(sql(`SELECT COUNT(*) FROM t_resource WHERE id = ${id}`)[0][0]).toBe('0')
})
