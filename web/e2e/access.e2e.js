import { createHash } from 'node:crypto'
import { test, expect, admin, input, signIn, signOut, sql } from './support.js'

const viewer = { username: 'viewer', password: 'viewer-pass-1' }

test.beforeAll(() => {
  const digest = createHash('md5').update(viewer.password).digest('hex')
  sql(`INSERT INTO t_account (username, password, status, create_time, creator, update_time, modifier)
       VALUES ('${viewer.username}', '${digest}', 1, NOW(6), 'admin', NOW(6), 'admin')`)
  // A machine row to list; listing does not connect to it.
  sql(`INSERT INTO t_machine (name, ip, port, username, password, create_time, creator, update_time, modifier)
       VALUES ('listed-only', '192.0.2.1', 22, 'nobody', '', NOW(6), 'admin', NOW(6), 'admin')`)
})

test('an account with fewer rights sees fewer menus and buttons', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)

  // A role granted one permission below the machine list, made through the role page.
  await page.goto('/#/sys/roles')
  await page.getByTestId('add-role').click()
  const roleDialog = page.getByRole('dialog', { name: '新建角色' })
  await input(roleDialog, 'role-name').fill('只读运维')
  await roleDialog.getByTestId('role-save').click()
  await expect(roleDialog).toBeHidden()
  const roleRow = page.getByTestId('role-table').locator('.el-table__row', { hasText: '只读运维' })
  await roleRow.getByTestId('grant').click()
  const grantDialog = page.getByRole('dialog', { name: '分配资源：只读运维' })
  const leaf = grantDialog.locator('.el-tree-node__content', { hasText: '添加文件配置' })
  await leaf.locator('.el-checkbox').click()
  await grantDialog.getByTestId('grant-save').click()
  await expect(grantDialog).toBeHidden()
  const roleId = sql("SELECT id FROM t_role WHERE name = '只读运维'")[0][0]
  const granted = sql(`SELECT r.code FROM t_role_resource rr JOIN t_resource r ON r.id = rr.resource_id WHERE rr.role_id = ${roleId} ORDER BY r.code`).map((r) => r[0])
  // The partly granted menus come along, so the menu tree reaches the permission.
  expect(granted).toEqual(['machine', 'machine:file:add', 'machines'])
  // Opened again, the tree shows exactly what is stored.
  await roleRow.getByTestId('grant').click()
  const node = (name) => grantDialog.locator('.el-tree-node__content', { hasText: name }).first().locator('.el-checkbox')
  await expect(node('添加文件配置')).toHaveClass(/is-checked/)
  await expect(node('机器列表')).toHaveClass(/is-checked/)
  await expect(node('终端')).not.toHaveClass(/is-checked/)
  await expect(node('系统管理')).not.toHaveClass(/is-checked/)
  await grantDialog.getByRole('button', { name: '取消' }).click()

  // The role given to the account on the account page.
  await page.goto('/#/sys/accounts')
  const accountRow = page.getByTestId('account-table').locator('.el-table__row', { hasText: viewer.username })
  await accountRow.getByTestId('assign-roles').click()
  const assignDialog = page.getByRole('dialog', { name: `为 ${viewer.username} 分配角色` })
  await assignDialog.getByText('只读运维').click()
  await assignDialog.getByRole('button', { name: '保存' }).click()
  await expect(assignDialog).toBeHidden()

  // The administrator sees the terminal button on the listed machine.
  await page.goto('/#/machines')
  const adminRow = page.getByTestId('machine-table').locator('.el-table__row', { hasText: 'listed-only' })
  await expect(adminRow.getByTestId('machine-terminal-btn')).toBeVisible()

  await signOut(page)
  await signIn(page, viewer.username, viewer.password)
  const menu = page.getByTestId('side-menu')
  await expect(menu).toContainText('机器管理')
  await expect(menu).not.toContainText('系统管理')
  await expect(menu).not.toContainText('数据库')
  await menu.getByText('机器管理').click()
  await page.getByTestId('menu-MachineList').click()
  const row = page.getByTestId('machine-table').locator('.el-table__row', { hasText: 'listed-only' })
  await expect(row.getByTestId('machine-files-btn')).toBeVisible()
  await expect(row.getByTestId('machine-terminal-btn')).toHaveCount(0)
  // Adding a machine needs no code: the dialog says it is open to every account.
  await page.getByTestId('add-machine').click()
  const addDialog = page.getByRole('dialog', { name: '添加机器' })
  await expect(addDialog.getByTestId('machine-open-hint')).toContainText('每个已登录的账号')
  await addDialog.getByRole('button', { name: '取消' }).click()
  await expect(addDialog).toBeHidden()

  // A page reached by its address whose menu the account lacks shows the
  // no-permission page, and its list is never asked for.
  const asked = []
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/sys/')) asked.push(r.url())
  })
  for (const path of ['/#/sys/accounts', '/#/sys/roles', '/#/sys/resources', '/#/db/query']) {
    await page.goto(path)
    await expect(page.getByTestId('forbidden')).toContainText('没有权限')
    await expect(page.locator('.el-table__row')).toHaveCount(0)
  }
  expect(asked).toEqual([])
  // The pages of its own menu still open.
  await page.goto('/#/machines')
  await expect(page.getByTestId('machine-table')).toContainText('listed-only')
  await expect(page.getByTestId('forbidden')).toHaveCount(0)
})
