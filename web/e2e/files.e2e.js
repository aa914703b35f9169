import { createHash, randomBytes } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { test, expect, addMachine, admin, input, signIn, ssh } from './support.js'

test('files of an entry are browsed, edited, uploaded, downloaded and removed', async ({ page }) => {
  const home = ssh('mkdir -p web-files/sub && printf "line one\\n" > web-files/note.txt && echo inner > web-files/sub/inner.txt && pwd')
    .toString()
    .trim()
  const { username, password } = admin()
  await signIn(page, username, password)
  const row = await addMachine(page, 'files-sshd')
  await row.getByTestId('machine-files-btn').click()
  await expect(page).toHaveURL(/#\/machines\/\d+\/files/)

  await page.getByTestId('add-entry').click()
  const dialog = page.getByRole('dialog', { name: '添加文件配置' })
  await input(dialog, 'entry-name').fill('网页文件')
  await input(dialog, 'entry-path').fill(`${home}/web-files`)
  await dialog.getByTestId('entry-save').click()
  await expect(dialog).toBeHidden()
  await page.getByTestId('entry-table').locator('.el-table__row', { hasText: '网页文件' }).click()

  // Listing and breadcrumbs.
  const files = page.getByTestId('file-table')
  await expect(files.getByTestId('file-note.txt')).toBeVisible()
  await files.getByTestId('file-sub').click()
  await expect(page.getByTestId('breadcrumbs')).toContainText('sub')
  await expect(files.getByTestId('file-inner.txt')).toBeVisible()
  await page.getByTestId('breadcrumbs').getByText(`${home}/web-files`).click()
  await expect(files.getByTestId('file-note.txt')).toBeVisible()

  // A text file opened in the editor and saved through write, read back over SSH.
  await files.getByTestId('file-note.txt').click()
  const editor = page.getByTestId('file-editor').locator('.cm-content')
  await expect(editor).toContainText('line one')
  await editor.click()
  await page.keyboard.press('Control+End')
  await page.keyboard.insertText('line two 第二行\n')
  await page.getByTestId('file-save').click()
  await expect(page.locator('.el-message--success', { hasText: '保存成功' }).last()).toBeVisible()
  expect(ssh('cat web-files/note.txt').toString()).toBe('line one\nline two 第二行\n')

  // Upload with its progress reaching 100%, found on the machine.
  const content = randomBytes(3 * 1024 * 1024 + 17)
  const digest = createHash('sha256').update(content).digest('hex')
  await page.getByTestId('upload-input').setInputFiles({ name: 'upload.bin', mimeType: 'application/octet-stream', buffer: content })
  await expect(page.getByTestId('upload-progress')).toContainText('100%')
  await expect(page.locator('.el-message--success', { hasText: '上传成功' }).last()).toBeVisible()
  // The server finishes writing the file after it answered.
  await expect
    .poll(() => ssh('sha256sum web-files/upload.bin 2>/dev/null || true').toString().split(' ')[0], { timeout: 20_000 })
    .toBe(digest)
  await page.getByRole('button', { name: '刷新' }).click()
  await expect(files.getByTestId('file-upload.bin')).toBeVisible()

  // Download gives the same bytes.
  const [download] = await Promise.all([page.waitForEvent('download'), files.getByTestId('download-upload.bin').click()])
  expect(download.suggestedFilename()).toBe('upload.bin')
  const saved = readFileSync(await download.path())
  expect(createHash('sha256').update(saved).digest('hex')).toBe(digest)

  // Removal after confirmation; for a directory that is not empty the confirmation counts its entries.
  await files.getByTestId('remove-upload.bin').click()
  await page.locator('.el-message-box').getByRole('button', { name: '确定' }).click()
  await expect(files.getByTestId('file-upload.bin')).toHaveCount(0)
  expect(ssh('test -e web-files/upload.bin && echo present || echo gone').toString().trim()).toBe('gone')
  await files.getByTestId('remove-sub').click()
  await expect(page.locator('.el-message-box')).toContainText('包含 1 个条目')
  await page.locator('.el-message-box').getByRole('button', { name: '取消' }).click()
  await expect(files.getByTestId('file-sub')).toBeVisible()
  expect(ssh('cat web-files/sub/inner.txt').toString()).toBe('inner\n')
})
