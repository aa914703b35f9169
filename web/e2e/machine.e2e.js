import { test, expect, addMachine, admin, env, input, signIn, sql } from './support.js'

test('a machine with a wrong password is refused with the server message', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await page.goto('/#/machines')
  await page.getByTestId('add-machine').click()
  const dialog = page.getByRole('dialog', { name: '添加机器' })
  await input(dialog, 'machine-name').fill('wrong-password')
  await input(dialog, 'machine-ip').fill(env('KORVANE_TEST_SSH_HOST'))
  await input(dialog, 'machine-port').fill(env('KORVANE_TEST_SSH_PORT'))
  await input(dialog, 'machine-username').fill(env('KORVANE_TEST_SSH_USER'))
  await input(dialog, 'machine-password').fill('certainly-wrong')
  await dialog.getByTestId('machine-save').click()
  await expect(page.locator('.el-message--error')).toContainText('该机器无法连接')
  await expect(dialog).toBeVisible()
  expect(sql("SELECT COUNT(*) FROM t_machine WHERE name = 'wrong-password'")[0][0]).toBe('0')
})

test('a registered machine shows its status and history', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  const row = await addMachine(page, 'web-sshd')
  // The password is stored sealed, never as typed.
  const stored = sql("SELECT password FROM t_machine WHERE name = 'web-sshd'")[0][0]
  expect(stored.startsWith('enc:')).toBe(true)
  expect(stored).not.toContain(env('KORVANE_TEST_SSH_PASSWORD'))

  await row.getByTestId('machine-status-btn').click()
  const status = page.getByTestId('machine-status')
  await expect(status.getByTestId('status-load')).toHaveText(/^\d+\.\d\d \/ \d+\.\d\d \/ \d+\.\d\d$/)
  await expect(status.getByTestId('status-up')).not.toBeEmpty()
  await expect(status).toContainText('KiB')
  // The panel refreshes on its own: a second sample makes a line of two points.
  const line = status.locator('polyline').first()
  await expect
    .poll(async () => ((await line.getAttribute('points')) || '').trim().split(/\s+/).length, { timeout: 20_000 })
    .toBeGreaterThanOrEqual(2)
  await page.keyboard.press('Escape')

  // An edit with the password left empty keeps the stored one.
  await row.getByRole('button', { name: '编辑' }).click()
  const dialog = page.getByRole('dialog', { name: '编辑机器' })
  await expect(input(dialog, 'machine-password')).toHaveValue('')
  await input(dialog, 'machine-name').fill('web-sshd-renamed')
  await dialog.getByTestId('machine-save').click()
  await expect(dialog).toBeHidden()
  await expect(page.getByTestId('machine-table')).toContainText('web-sshd-renamed')
  expect(sql("SELECT password FROM t_machine WHERE name = 'web-sshd-renamed'")[0][0].startsWith('enc:')).toBe(true)
})
