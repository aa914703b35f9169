import { test, expect, addMachine, admin, input, signIn, sql } from './support.js'

async function newScript(page, name, text) {
  await page.getByTestId('add-script').click()
  const dialog = page.getByRole('dialog', { name: '新建脚本' })
  await input(dialog, 'script-name').fill(name)
  await input(dialog, 'script-description').fill(`${name} 的说明`)
  await dialog.getByTestId('script-editor').locator('.cm-content').click()
  await page.keyboard.insertText(text)
  await dialog.getByTestId('script-save').click()
  await expect(dialog).toBeHidden()
}

test('scripts are saved and run with their parameters, failures show their text', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  const row = await addMachine(page, 'scripts-sshd')
  await row.getByTestId('machine-scripts-btn').click()
  await expect(page).toHaveURL(/#\/machines\/\d+\/scripts/)
  const table = page.getByTestId('script-table')

  await newScript(page, 'greet', 'echo hello {{.who}} from {{ .place }}')
  const greet = table.locator('.el-table__row', { hasText: 'greet' })
  await expect(greet).toContainText('who, place')
  expect(sql("SELECT script FROM t_machine_script WHERE name = 'greet'")[0][0]).toBe('echo hello {{.who}} from {{ .place }}')

  await page.getByTestId('run-greet').click()
  const run = page.getByRole('dialog', { name: '执行：greet' })
  await input(run, 'param-who').fill('web')
  await input(run, 'param-place').fill('browser')
  await run.getByTestId('run-go').click()
  await expect(run.getByTestId('run-output')).toHaveText('hello web from browser\n')
  await run.getByRole('button', { name: '关闭', exact: true }).click()

  await newScript(page, 'fail', 'echo oops; exit 3')
  await page.getByTestId('run-fail').click()
  const failing = page.getByRole('dialog', { name: '执行：fail' })
  await failing.getByTestId('run-go').click()
  await expect(failing.getByTestId('run-error')).toContainText('执行命令失败')
  await failing.getByRole('button', { name: '关闭', exact: true }).click()

  // A shared script runs on the machine of the page.
  await page.getByTestId('script-scope').getByText('公共脚本').click()
  await newScript(page, 'shared-count', 'echo shared-{{.n}}')
  expect(sql("SELECT machine_id FROM t_machine_script WHERE name = 'shared-count'")[0][0]).toBe('9999999')
  await page.getByTestId('run-shared-count').click()
  const shared = page.getByRole('dialog', { name: '执行：shared-count' })
  await input(shared, 'param-n').fill('4')
  await shared.getByTestId('run-go').click()
  await expect(shared.getByTestId('run-output')).toHaveText('shared-4\n')
})
