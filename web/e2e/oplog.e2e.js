import { test, expect, admin, input, signIn, sql } from './support.js'

test('the operation log lists stored entries, filters by account and shows parameters', async ({ page }) => {
  sql(`INSERT INTO t_op_log (create_time, account_id, account_name, client_addr, method, route, description, params, result_code, result_msg, duration_ms) VALUES
    (NOW(6), 501, 'alice-e2e', '192.0.2.5', 'POST', '/api/machines/7/scripts', '保存脚本', '{"name":"nightly-backup"}', 200, 'success', 12),
    (NOW(6), 502, 'bob-e2e', '192.0.2.6', 'DELETE', '/api/machines/8', '删除机器', '', 400, '机器不存在', 3)`)
  const { username, password } = admin()
  await signIn(page, username, password)
  await page.getByTestId('side-menu').getByText('审计').click()
  await page.getByTestId('menu-OpLogList').click()
  await expect(page).toHaveURL(/#\/audit\/logs/)
  const table = page.getByTestId('oplog-table')
  await expect(table).toContainText('alice-e2e')
  await expect(table).toContainText('bob-e2e')

  await input(page, 'oplog-account').fill('alice-e2e')
  await page.getByTestId('oplog-search').click()
  await expect(table).not.toContainText('bob-e2e')
  const rows = table.locator('.el-table__row')
  await expect(rows).toHaveCount(1)
  await expect(rows.first()).toContainText('192.0.2.5')
  await rows.first().locator('.el-table__expand-icon').click()
  await expect(page.getByTestId('oplog-params')).toContainText('nightly-backup')

  // The page's own look at the log is an entry of the administrator.
  await input(page, 'oplog-account').fill(username)
  await page.getByTestId('oplog-search').click()
  await expect(rows.first()).toContainText('查看操作日志')
})
