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
  await expect(page.getByTestId('scripts-machine')).toHaveText('scripts-sshd')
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
  // What the failed run printed is shown with its exit status.
  await expect(failing.getByTestId('run-output')).toHaveText('oops\n')
  await expect(failing.getByTestId('run-summary')).toContainText('退出码 3')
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

test('a script runs on three machines at once, is watched, cancelled and listed', async ({ page }) => {
  const sockets = []
  page.on('websocket', (ws) => sockets.push(ws.url()))
  const { username, password } = admin()
  await signIn(page, username, password)
  await addMachine(page, 'fan-a')
  await addMachine(page, 'fan-b')
  const row = await addMachine(page, 'fan-c')
  await row.getByTestId('machine-scripts-btn').click()
  await page.getByTestId('script-scope').getByText('公共脚本').click()
  await newScript(page, 'fan-lines', 'echo start-{{.tag}}; sleep 1; echo end-{{.tag}}')
  await newScript(page, 'fan-long', 'echo begun; sleep 300')

  const pick = async (script) => {
    await page.getByTestId('fanout-' + script).click()
    const dialog = page.getByRole('dialog', { name: `在多台机器上执行：${script}` })
    await input(dialog, 'fanout-filter').fill('fan-')
    const machines = dialog.getByTestId('fanout-machines')
    await expect(machines.locator('.el-table__row')).toHaveCount(3)
    await machines.locator('thead .el-checkbox').click()
    return dialog
  }
  const names = ['fan-a', 'fan-b', 'fan-c']

  // Three panes, each with its machine's output and state.
  let dialog = await pick('fan-lines')
  await input(dialog, 'fanout-param-tag').fill('x')
  await dialog.getByTestId('fanout-go').click()
  for (const name of names) {
    const pane = dialog.getByTestId('pane-' + name)
    await expect(pane.getByTestId('pane-output')).toHaveText('start-x\nend-x\n')
    await expect(pane.getByTestId('pane-state')).toHaveText('成功')
  }
  await expect(dialog.getByTestId('fanout-run-state')).toContainText('已完成')
  // The live view came over the run's WebSocket.
  expect(sockets.some((u) => /\/api\/script-runs\/\d+\/watch/.test(u))).toBe(true)
  await dialog.getByRole('button', { name: '关闭', exact: true }).click()

  // A long run is cancelled while it runs.
  dialog = await pick('fan-long')
  await dialog.getByTestId('fanout-go').click()
  for (const name of names) await expect(dialog.getByTestId('pane-' + name).getByTestId('pane-output')).toHaveText('begun\n')
  await dialog.getByTestId('fanout-cancel').click()
  for (const name of names) await expect(dialog.getByTestId('pane-' + name).getByTestId('pane-state')).toHaveText('已取消')

  // The merged view puts each machine's name before its lines.
  await dialog.getByText('合并', { exact: true }).click()
  for (const name of names) await expect(dialog.getByTestId('merged-output')).toContainText(`[${name}] begun`)
  await dialog.getByText('分栏', { exact: true }).click()

  // Re-run on the machines that did not succeed (here: all three, cancelled):
  // a new run, cancelled in turn.
  const cancelled = await dialog.getByTestId('fanout-run-state').textContent()
  await dialog.getByTestId('fanout-rerun').click()
  await expect(dialog.getByTestId('fanout-run-state')).not.toHaveText(cancelled)
  await expect(dialog.getByTestId('fanout-run-state')).toContainText('执行中')
  for (const name of names) await expect(dialog.getByTestId('pane-' + name).getByTestId('pane-output')).toHaveText('begun\n')
  await dialog.getByTestId('fanout-cancel').click()
  for (const name of names) await expect(dialog.getByTestId('pane-' + name).getByTestId('pane-state')).toHaveText('已取消')

  // The history lists the three runs, newest first; one opens with its
  // machines' output and states.
  await dialog.getByRole('button', { name: '执行历史', exact: true }).click()
  const history = page.getByTestId('fanout-history')
  const rows = history.locator('.el-table__row')
  await expect(rows).toHaveCount(3)
  await expect(rows.nth(0)).toContainText('fan-long')
  await expect(rows.nth(0)).toContainText('已取消')
  await expect(rows.nth(1)).toContainText('fan-long')
  await expect(rows.nth(2)).toContainText('fan-lines')
  await expect(rows.nth(2)).toContainText('已完成')
  await rows.nth(2).getByRole('button', { name: '查看' }).click()
  for (const name of names) {
    const pane = dialog.getByTestId('pane-' + name)
    await expect(pane.getByTestId('pane-output')).toHaveText('start-x\nend-x\n')
    await expect(pane.getByTestId('pane-state')).toHaveText('成功')
  }
})
