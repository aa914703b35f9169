import { createHash, createHmac } from 'node:crypto'
import { test, expect, admin, input, signIn, signOut, sql } from './support.js'

// The code an authenticator app shows (RFC 6238: HMAC-SHA-1, 30 s steps, 6 digits).
function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'
  let bits = 0
  let value = 0
  const out = []
  for (const ch of text) {
    value = (value << 5) | alphabet.indexOf(ch)
    bits += 5
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff)
      bits -= 8
    }
  }
  return Buffer.from(out)
}
function totp(key, step) {
  const counter = Buffer.alloc(8)
  counter.writeBigUInt64BE(BigInt(step))
  const mac = createHmac('sha1', key).update(counter).digest()
  const off = mac[19] & 0xf
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1_000_000).padStart(6, '0')
}
const nowStep = () => Math.floor(Date.now() / 30000)

test('enrol on the two-step page, then sign in with password and code; the administrator resets it', async ({ page }) => {
  const user = { username: 'totp-user', password: 'totp-user-pw' }
  const digest = createHash('md5').update(user.password).digest('hex')
  sql(`INSERT INTO t_account (username, password, status, create_time, creator, update_time, modifier)
       VALUES ('${user.username}', '${digest}', 1, NOW(6), 'e2e', NOW(6), 'e2e')`)
  await signIn(page, user.username, user.password)

  await page.getByTestId('current-user').click()
  await page.getByTestId('two-step').click()
  await expect(page).toHaveURL(/#\/account\/two-step/)
  await page.getByTestId('totp-setup').click()
  await expect(page.getByTestId('totp-qr')).toBeVisible()
  const secret = (await page.getByTestId('totp-secret').textContent()).trim()
  expect(secret).toMatch(/^[A-Z2-7]{32}$/)
  const key = base32Decode(secret)
  const enrolStep = nowStep()
  await input(page, 'totp-code').fill(totp(key, enrolStep))
  await page.getByTestId('totp-enable').click()
  const codes = page.getByTestId('recovery-codes').locator('li')
  await expect(codes).toHaveCount(10)
  await page.getByTestId('totp-done').click()
  await expect(page.getByTestId('totp-active')).toBeVisible()
  await signOut(page)

  // The password alone does not open the console: the code step follows.
  await input(page, 'username').fill(user.username)
  await input(page, 'password').fill(user.password)
  await page.getByTestId('login').click()
  await expect(page.getByTestId('second-step')).toBeVisible()
  expect(await page.evaluate(() => sessionStorage.getItem('korvane-session'))).toBeNull()
  await expect(page.getByTestId('use-recovery')).toBeVisible()
  // A code of a step after the one used for enrolling (one step ahead is accepted).
  await input(page, 'totp-login-code').fill(totp(key, Math.max(enrolStep + 1, nowStep())))
  await page.getByTestId('totp-login').click()
  await expect(page.getByTestId('current-user')).toHaveText(user.username)
  await signOut(page)

  // The administrator sees it on the accounts page and resets it.
  const { username, password } = admin()
  await signIn(page, username, password)
  await page.goto('/#/sys/accounts')
  const row = page.getByTestId('account-table').locator('.el-table__row', { hasText: user.username })
  await expect(row.getByTestId('account-totp')).toHaveText('已开启')
  await row.getByTestId('reset-totp').click()
  await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
  await expect(row.getByTestId('account-totp')).toHaveText('未开启')
  expect(sql(`SELECT COUNT(*) FROM t_account_totp t JOIN t_account a ON a.id = t.account_id WHERE a.username = '${user.username}'`)[0][0]).toBe('0')
})
