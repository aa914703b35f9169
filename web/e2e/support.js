// Helpers of the browser tests: the test MariaDB and sshd through their own
// command-line clients, signing in, and a screenshot after every test.
import { test as base, expect } from '@playwright/test'
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync, chmodSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export function env(name) {
  const v = process.env[name]
  if (!v) throw new Error(`${name} is not set (scripts/web_test.sh sets it)`)
  return v
}

/** Runs SQL in a schema of the test MariaDB; gives the rows as arrays of text. */
export function sql(statement, schema = env('KORVANE_WEB_SCHEMA')) {
  const out = execFileSync(
    'mariadb',
    ['--no-defaults', '-h127.0.0.1', `-P${env('KORVANE_TEST_MYSQL_PORT')}`, `-u${env('KORVANE_TEST_MYSQL_USER')}`, '-N', '-B', schema],
    { input: statement, env: { ...process.env, MYSQL_PWD: env('KORVANE_TEST_MYSQL_PASSWORD') }, encoding: 'utf8', timeout: 30_000 },
  )
  return out
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => l.split('\t'))
}

let askpass = ''
/** Runs a command on the test machine over SSH (OpenSSH client, password from an askpass helper). */
export function ssh(command, input) {
  if (!askpass) {
    const dir = join(tmpdir(), `korvane-web-ssh-${process.pid}`)
    mkdirSync(dir, { recursive: true })
    askpass = join(dir, 'askpass.sh')
    writeFileSync(askpass, '#!/bin/sh\nprintf "%s\\n" "$KORVANE_TEST_SSH_PASSWORD"\n')
    chmodSync(askpass, 0o700)
  }
  return execFileSync(
    'ssh',
    [
      '-p', env('KORVANE_TEST_SSH_PORT'),
      '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
      '-o', 'PreferredAuthentications=password', '-o', 'PubkeyAuthentication=no', '-o', 'NumberOfPasswordPrompts=1',
      '-o', 'ConnectTimeout=10', '-F', '/dev/null',
      `${env('KORVANE_TEST_SSH_USER')}@${env('KORVANE_TEST_SSH_HOST')}`,
      command,
    ],
    {
      input: input ?? '',
      encoding: 'buffer',
      timeout: 30_000,
      env: { ...process.env, SSH_ASKPASS: askpass, SSH_ASKPASS_REQUIRE: 'force', DISPLAY: ':0' },
    },
  )
}

/** The text box of an Element Plus input marked with data-test (on the input or around it). */
export function input(scope, id) {
  return scope.locator(`input[data-test="${id}"], textarea[data-test="${id}"], [data-test="${id}"] input`).first()
}

/** Signs in through the sign-in page and waits for the layout. */
export async function signIn(page, username, password) {
  await page.goto('/#/login')
  await input(page, 'username').fill(username)
  await input(page, 'password').fill(password)
  await page.getByTestId('login').click()
  await expect(page.getByTestId('current-user')).toHaveText(username)
}

/** Signs out through the user menu and waits for the sign-in page. */
export async function signOut(page) {
  await page.getByTestId('current-user').click()
  await page.getByTestId('logout').click()
  await expect(page.getByTestId('login')).toBeVisible()
}

/**
 * Restarts the console server on the same port (global-setup.js): tokens stay
 * valid, the permission codes it held in memory are gone.
 */
export async function restartServer() {
  const res = await fetch(`${env('KORVANE_WEB_CONTROL')}/restart`, { method: 'POST' })
  if (res.status !== 204) throw new Error(`restart failed: ${await res.text()}`)
}

export const admin = () => ({ username: 'admin', password: env('KORVANE_WEB_ADMIN_PASSWORD') })

/** Registers the test sshd as a machine through the machine page; gives its row. */
export async function addMachine(page, name) {
  await page.goto('/#/machines')
  await page.getByTestId('add-machine').click()
  const dialog = page.getByRole('dialog', { name: '添加机器' })
  await input(dialog, 'machine-name').fill(name)
  await input(dialog, 'machine-ip').fill(env('KORVANE_TEST_SSH_HOST'))
  await input(dialog, 'machine-port').fill(env('KORVANE_TEST_SSH_PORT'))
  await input(dialog, 'machine-username').fill(env('KORVANE_TEST_SSH_USER'))
  await input(dialog, 'machine-password').fill(env('KORVANE_TEST_SSH_PASSWORD'))
  await dialog.getByTestId('machine-save').click()
  await expect(dialog).toBeHidden()
  const row = page.getByTestId('machine-table').locator('.el-table__row', { hasText: name })
  await expect(row).toBeVisible()
  return row
}

// Every test leaves a screenshot of its final state under the build directory,
// and fails when the page threw, opened a WebSocket with the token in its URL
// or logged an error to the console (a test
// that provokes one on purpose lists it in `consoleErrorsExpected`).
export const test = base.extend({
  baseURL: async ({}, use) => use(env('KORVANE_WEB_BASE')),
  consoleErrorsExpected: [[], { option: true }],
  page: async ({ page, consoleErrorsExpected }, use, testInfo) => {
    const errors = []
    page.on('pageerror', (e) => errors.push(`page error: ${e.message}`))
    // The page's sockets carry the token as a subprotocol, never in the URL.
    page.on('websocket', (ws) => {
      if (/[?&]token=/.test(ws.url())) errors.push(`token in a WebSocket URL: ${ws.url().replace(/token=[^&]*/, 'token=…')}`)
    })
    page.on('console', (m) => {
      if (m.type() === 'error' && !consoleErrorsExpected.some((re) => re.test(m.text()))) errors.push(`console error: ${m.text()}`)
    })
    await use(page)
    const shots = join(env('KORVANE_WEB_TEST_OUT'), 'screenshots')
    mkdirSync(shots, { recursive: true })
    const name = testInfo.titlePath.slice(1).join(' - ').replace(/[^\p{L}\p{N}._ -]+/gu, '_')
    await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true }).catch(() => {})
    expect(errors, 'errors in the browser').toEqual([])
  },
})
export { expect }
