import { test, expect, admin, input, signIn, signOut } from './support.js'

test('wrong password is refused with the server message', async ({ page }) => {
  await page.goto('/')
  await expect(page).toHaveURL(/#\/login/)
  await input(page, 'username').fill('admin')
  await input(page, 'password').fill('not-the-password')
  await page.getByTestId('login').click()
  await expect(page.getByTestId('login-error')).toContainText('用户名或密码错误')
  await expect(page).toHaveURL(/#\/login/)
  expect(await page.evaluate(() => sessionStorage.getItem('korvane-session'))).toBeNull()
})

test('right password opens the console with the menu of the login', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  const menu = page.getByTestId('side-menu')
  for (const name of ['系统管理', '机器管理', '数据库']) await expect(menu).toContainText(name)
  const saved = JSON.parse(await page.evaluate(() => sessionStorage.getItem('korvane-session')))
  expect(saved.username).toBe('admin')
  expect(saved.permissions).toContain('role:save')
  // The token stays for a reload of the page.
  await page.reload()
  await expect(page.getByTestId('current-user')).toHaveText('admin')
  await menu.getByText('系统管理').click()
  await page.getByTestId('menu-RoleList').click()
  await expect(page).toHaveURL(/#\/sys\/roles/)
  await expect(page.getByTestId('role-table')).toContainText('超级管理员')
  await expect(page.getByTestId('add-role')).toBeVisible()
})

test('a token the server refuses returns to sign-in', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await page.evaluate(() => {
    const s = JSON.parse(sessionStorage.getItem('korvane-session'))
    s.token = s.token.slice(0, -4) + 'AAAA'
    sessionStorage.setItem('korvane-session', JSON.stringify(s))
  })
  await page.goto('/#/machines')
  await page.reload()
  await expect(page).toHaveURL(/#\/login/)
  await expect(page.getByTestId('login')).toBeVisible()
})

test('sign out ends the session', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await signOut(page)
  await expect(page).toHaveURL(/#\/login/)
  expect(await page.evaluate(() => sessionStorage.getItem('korvane-session'))).toBeNull()
  await page.goto('/#/machines')
  await expect(page).toHaveURL(/#\/login/)
})
