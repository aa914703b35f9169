import { test, expect, admin, input, signIn, sql } from './support.js'

async function signOut(page) {
  await page.getByTestId('current-user').click()
  await page.getByTestId('logout').click()
  await expect(page.getByTestId('login')).toBeVisible()
}

test('accounts are created, disabled, given a new password and change their own', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await page.goto('/#/sys/accounts')

  // A password shorter than the minimum is refused in the form.
  await page.getByTestId('add-account').click()
  const dialog = page.getByRole('dialog', { name: '新建账号' })
  await input(dialog, 'new-username').fill('operator1')
  await input(dialog, 'new-password').fill('short')
  await dialog.getByTestId('create-save').click()
  await expect(dialog).toContainText('密码长度不能少于8位')
  await input(dialog, 'new-password').fill('operator-pass-1')
  await dialog.getByTestId('create-save').click()
  await expect(dialog).toBeHidden()
  const row = page.getByTestId('account-table').locator('.el-table__row', { hasText: 'operator1' })
  await expect(row).toBeVisible()

  // A second account of the same name is refused with the server's message.
  await page.getByTestId('add-account').click()
  await input(dialog, 'new-username').fill('operator1')
  await input(dialog, 'new-password').fill('operator-pass-2')
  await dialog.getByTestId('create-save').click()
  await expect(page.locator('.el-message--error')).toContainText('该用户名已存在')
  await dialog.getByRole('button', { name: '取消' }).click()

  // Disabled, the account cannot sign in; enabled again, it can.
  await row.getByTestId('account-status').click()
  await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
  await expect(row.locator('.el-tag')).toHaveText('禁用')
  expect(sql("SELECT status FROM t_account WHERE username = 'operator1'")[0][0]).toBe('0')
  await signOut(page)
  await input(page, 'username').fill('operator1')
  await input(page, 'password').fill('operator-pass-1')
  await page.getByTestId('login').click()
  await expect(page.getByTestId('login-error')).toContainText('该账号不可用')

  await signIn(page, username, password)
  await page.goto('/#/sys/accounts')
  await row.getByTestId('account-status').click()
  await expect(row.locator('.el-tag')).toHaveText('正常')
  await row.getByTestId('reset-password').click()
  const reset = page.getByRole('dialog', { name: '重置 operator1 的密码' })
  await input(reset, 'reset-value').fill('operator-pass-new')
  await reset.getByTestId('reset-save').click()
  await expect(reset).toBeHidden()
  await signOut(page)

  // The account changes its own password; the old one stops working.
  await signIn(page, 'operator1', 'operator-pass-new')
  await page.getByTestId('current-user').click()
  await page.getByTestId('change-password').click()
  const own = page.getByRole('dialog', { name: '修改密码' })
  await input(own, 'old-password').fill('wrong-old-password')
  await input(own, 'new-password').fill('operator-pass-own')
  await input(own, 'new-password-again').fill('operator-pass-own')
  await own.getByTestId('password-save').click()
  await expect(page.locator('.el-message--error')).toContainText('原密码错误')
  await input(own, 'old-password').fill('operator-pass-new')
  await own.getByTestId('password-save').click()
  await expect(own).toBeHidden()
  await signOut(page)
  await input(page, 'username').fill('operator1')
  await input(page, 'password').fill('operator-pass-new')
  await page.getByTestId('login').click()
  await expect(page.getByTestId('login-error')).toContainText('用户名或密码错误')
  await signIn(page, 'operator1', 'operator-pass-own')
})
