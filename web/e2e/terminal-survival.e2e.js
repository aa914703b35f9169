// A terminal in daily use: bytes that are not UTF-8, an editor in a C
// locale, a page reload in the middle of a full-screen program, a socket
// lost under the page; and what signing out leaves behind.
import { existsSync } from 'node:fs'
import { test, expect, addMachine, admin, signIn, signOut, ssh } from './support.js'

/** The lines the terminal shows, trimmed at the end. */
async function screenLines(term) {
  return (await term.locator('.xterm-rows').innerText()).split('\n').map((l) => l.replace(/\s+$/, ''))
}

async function screenHas(term, text) {
  return (await screenLines(term)).some((l) => l.includes(text))
}

async function run(page, term, command) {
  await term.click()
  await page.keyboard.type(command)
  await page.keyboard.press('Enter')
}

/** The shell's PID, printed by the shell and read off the screen. */
async function shellPid(page, term) {
  await run(page, term, "echo pid-$$-'end'")
  let pid = ''
  await expect
    .poll(async () => {
      const m = (await screenLines(term)).join('\n').match(/pid-(\d+)-end/)
      pid = m ? m[1] : ''
      return pid
    }, { timeout: 15_000 })
    .not.toBe('')
  return pid
}

// Every WebSocket the page opens, so that a test can count or close them.
async function watchSockets(page) {
  await page.addInitScript(() => {
    const Native = window.WebSocket
    window.__sockets = []
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args)
        window.__sockets.push(this)
      }
    }
  })
}
const socketCount = (page) => page.evaluate(() => window.__sockets.length)

async function openTerminal(page, machine) {
  const { username, password } = admin()
  await signIn(page, username, password)
  const row = await addMachine(page, machine)
  await row.getByTestId('machine-terminal-btn').click()
  const term = page.locator('.el-tab-pane:visible [data-test="terminal"]')
  await expect(term).toHaveAttribute('data-state', 'open')
  return term
}

test('random bytes and an editor in a C locale leave the terminal usable', async ({ page }) => {
  await watchSockets(page)
  const term = await openTerminal(page, 'bytes-sshd')

  await run(page, term, 'head -c 200 /dev/urandom; echo ok')
  // Whatever the bytes did to the screen, the socket stays and the shell answers.
  await page.waitForTimeout(500)
  await page.keyboard.press('Control+C')
  await run(page, term, "printf '\\033\\\\\\033c'; echo usable-$((40 + 2))")
  await expect.poll(() => screenHas(term, 'usable-42'), { timeout: 15_000 }).toBe(true)
  await expect(term).toHaveAttribute('data-state', 'open')

  // A GBK file in vim under LANG=C: vim prints its bytes as they are.
  ssh("printf '\\304\\343\\272\\303 gbk-line\\n' > ~/gbk.txt")
  await run(page, term, 'clear; LANG=C LC_ALL=C vim ~/gbk.txt')
  await expect.poll(() => screenHas(term, 'gbk-line'), { timeout: 15_000 }).toBe(true)
  await page.keyboard.type(':q!')
  await page.keyboard.press('Enter')
  // Keys typed while vim is still ending can be dropped with its input, so
  // the next command waits until vim has given the screen back.
  await expect.poll(() => screenHas(term, 'gbk-line'), { timeout: 15_000 }).toBe(false)
  await run(page, term, 'echo vim-done-$((40 + 2))')
  await expect.poll(() => screenHas(term, 'vim-done-42'), { timeout: 15_000 }).toBe(true)
  await expect(term).toHaveAttribute('data-state', 'open')
  expect(await socketCount(page)).toBe(1)
})

test('a page reload during top brings the same top back', async ({ page }) => {
  const term = await openTerminal(page, 'reload-sshd')
  const pid = await shellPid(page, term)
  await run(page, term, 'top -d 1')
  await expect.poll(() => screenHas(term, 'top - '), { timeout: 15_000 }).toBe(true)

  // The page asks before it goes (there are open terminals); the test agrees.
  let asked = false
  page.on('dialog', (d) => {
    asked = asked || d.type() === 'beforeunload'
    d.accept()
  })
  await page.reload()
  const again = page.locator('.el-tab-pane:visible [data-test="terminal"]')
  await expect(again).toHaveAttribute('data-state', 'open')
  await expect(page.getByTestId('terminal-tabs').locator('.el-tabs__item')).toHaveCount(1)
  await expect.poll(() => screenHas(again, 'top - '), { timeout: 15_000 }).toBe(true)
  expect(asked).toBe(true)

  // Still the same top in the same shell: quitting it gives that shell back.
  await again.click()
  await page.keyboard.press('q')
  expect(await shellPid(page, again)).toBe(pid)
})

test('a socket closed under the page reconnects by itself', async ({ page }) => {
  await watchSockets(page)
  const term = await openTerminal(page, 'drop-sshd')
  await shellPid(page, term)

  await page.evaluate(() => window.__sockets[window.__sockets.length - 1].close(4000))
  await expect.poll(() => screenHas(term, '正在重新连接'), { timeout: 10_000 }).toBe(true)
  await expect(term).toHaveAttribute('data-state', 'open', { timeout: 20_000 })
  expect(await socketCount(page)).toBe(2)
  await run(page, term, 'echo back-$((40 + 2))')
  await expect.poll(() => screenHas(term, 'back-42'), { timeout: 15_000 }).toBe(true)
})

test('the shell\'s own exit shows the end, and a tab with a live shell asks before it closes', async ({ page }) => {
  const term = await openTerminal(page, 'exit-sshd')
  await run(page, term, 'exit')
  await expect(term).toHaveAttribute('data-state', 'ended')
  await expect(page.locator('.el-tab-pane:visible [data-test="terminal-state"]')).toContainText('会话已结束')
  await page.locator('.el-tab-pane:visible [data-test="terminal-reconnect"]').click()
  await expect(term).toHaveAttribute('data-state', 'open')
  await shellPid(page, term)

  const tab = page.getByTestId('terminal-tabs').locator('.el-tabs__item').first()
  await tab.hover()
  await tab.locator('.is-icon-close').click()
  const box = page.locator('.el-message-box')
  await expect(box).toContainText('关闭终端')
  await box.getByRole('button', { name: '取消' }).click()
  await expect(page.getByTestId('terminal-tabs').locator('.el-tabs__item')).toHaveCount(1)
  await tab.locator('.is-icon-close').click()
  await box.getByRole('button', { name: '确定' }).click()
  await expect(page.getByText('没有打开的终端')).toBeVisible()
})

test('signing out ends the terminals, and the next operator finds none after a reload', async ({ page }) => {
  const term = await openTerminal(page, 'signout-sshd')
  const pid = await shellPid(page, term)
  await signOut(page)
  // The shell ended with the socket's normal close.
  // (The test machine's shells are processes of this host.)
  await expect.poll(() => existsSync(`/proc/${pid}`), { timeout: 15_000 }).toBe(false)
  expect(await page.evaluate(() => sessionStorage.getItem('korvane-terminals'))).toBeNull()

  const { username, password } = admin()
  await signIn(page, username, password)
  await page.reload()
  await expect(page.getByTestId('current-user')).toHaveText(username)
  await page.goto('/#/terminal')
  await expect(page.getByText('没有打开的终端')).toBeVisible()
})
