import { test, expect, addMachine, admin, signIn, sql } from './support.js'

async function run(page, term, command) {
  await term.click()
  await page.keyboard.type(command)
  await page.keyboard.press('Enter')
}

test('a terminal session is watched live, ended from the list and replayed in the page', async ({ page, context }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  const row = await addMachine(page, 'rec-sshd')
  await row.getByTestId('machine-terminal-btn').click()
  const term = page.getByTestId('terminal').first()
  await expect(term).toHaveAttribute('data-state', 'open')
  await run(page, term, "echo recorded-'marker'")

  // A supervisor in another tab watches the open session.
  const sup = await context.newPage()
  await signIn(sup, username, password)
  await sup.goto('/#/audit/sessions')
  const sessionRow = sup.getByTestId('session-table').locator('.el-table__row', { hasText: 'rec-sshd' }).first()
  await expect(sessionRow).toContainText('进行中')
  await sessionRow.getByTestId('session-watch').click()
  const watchTerm = sup.getByTestId('watch-terminal')
  await expect(sup.getByTestId('watch-state')).toHaveText('观看中（只读）')
  await expect(watchTerm.locator('.xterm-rows')).toContainText('recorded-marker')
  await run(page, term, "echo live-'watched'")
  await expect(watchTerm.locator('.xterm-rows')).toContainText('live-watched', { timeout: 15_000 })
  await sup.keyboard.press('Escape')
  await expect(watchTerm).toBeHidden()

  // Ended from the list: the operator is told who ended it.
  await sessionRow.getByTestId('session-kill').click()
  await sup.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
  await expect(term.locator('.xterm-rows')).toContainText('会话已被 admin 结束', { timeout: 15_000 })
  await expect(sessionRow).toContainText('killed')
  // The operator's tab shows the end and opens no new shell by itself.
  await expect(term).toHaveAttribute('data-state', 'ended')
  await run(page, term, "echo after-'kill'")
  expect(sql("SELECT COUNT(*) FROM t_terminal_session WHERE end_time IS NULL AND machine_name = 'rec-sshd'")).toEqual([['0']])

  // The recording replays in the page and shows what the session printed.
  await sessionRow.getByTestId('session-play').click()
  const player = sup.getByTestId('cast-player')
  await expect(player).toContainText('recorded-marker', { timeout: 20_000 })
  await expect(player).toContainText('live-watched', { timeout: 20_000 })
  await sup.screenshot({ path: test.info().outputPath('player.png') })
})
