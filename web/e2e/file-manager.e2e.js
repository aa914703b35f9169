import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { test, expect, addMachine, admin, env, input, signIn, ssh } from './support.js'

/** Opens the files page of a new machine with an entry on dir (below the test account's home). */
async function openEntry(page, machine, dir) {
  const home = ssh(`rm -rf ${dir} && mkdir -p ${dir} && pwd`).toString().trim()
  const row = await addMachine(page, machine)
  await row.getByTestId('machine-files-btn').click()
  await expect(page.getByTestId('files-machine')).toContainText(machine)
  await page.getByTestId('add-entry').click()
  const dialog = page.getByRole('dialog', { name: '添加文件配置' })
  await input(dialog, 'entry-name').fill(machine)
  await input(dialog, 'entry-path').fill(`${home}/${dir}`)
  await dialog.getByTestId('entry-save').click()
  await expect(dialog).toBeHidden()
  await page.getByTestId('entry-table').locator('.el-table__row', { hasText: machine }).click()
  return `${home}/${dir}`
}

const box = (page) => page.locator('.el-message-box')

test('links show as links; new folder, rename, mode and a confirmed removal of a full directory', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await openEntry(page, 'fm-sshd', 'fm')
  ssh('cd fm && mkdir -p docs/deep && echo a > docs/a.txt && echo b > docs/deep/b.txt && ln -s docs to-docs && ln -s docs/a.txt to-a && ln -s /nowhere broken')
  await page.getByRole('button', { name: '刷新' }).click()
  const files = page.getByTestId('file-table')

  // A link shows its target; one to a directory opens as the directory; a link
  // offers no editing.
  await expect(files.getByTestId('link-to-docs')).toHaveText('→ docs')
  await expect(files.getByTestId('link-broken')).toContainText('目标不存在')
  const linkRow = files.locator('.el-table__row', { has: page.getByTestId('file-broken') })
  await expect(linkRow).toContainText('lrwxrwxrwx')
  await expect(linkRow.getByRole('button', { name: '编辑' })).toHaveCount(0)
  await files.getByTestId('file-to-docs').click()
  await expect(files.getByTestId('file-deep')).toBeVisible()
  await page.getByTestId('breadcrumbs').getByText(/\/fm$/).click()

  // New folder.
  await page.getByTestId('new-dir').click()
  await box(page).locator('input').fill('made')
  await box(page).getByRole('button', { name: '确定' }).click()
  await expect(files.getByTestId('file-made')).toBeVisible()
  expect(ssh('test -d fm/made && echo yes').toString().trim()).toBe('yes')

  // Rename (a move into the new folder).
  await files.getByTestId('rename-to-a').click()
  const renamed = (await box(page).locator('input').inputValue()).replace(/to-a$/, 'made/moved-link')
  await box(page).locator('input').fill(renamed)
  await box(page).getByRole('button', { name: '确定' }).click()
  await expect(files.getByTestId('file-to-a')).toHaveCount(0)
  expect(ssh('readlink fm/made/moved-link').toString().trim()).toBe('docs/a.txt')

  // A directory downloads as one tar.gz holding its files.
  const [tarball] = await Promise.all([page.waitForEvent('download'), files.getByTestId('tar-docs').click()])
  expect(tarball.suggestedFilename()).toBe('docs.tar.gz')
  const listed = execFileSync('tar', ['-tzf', await tarball.path()]).toString().split('\n').filter(Boolean).sort()
  expect(listed).toEqual(['docs/', 'docs/a.txt', 'docs/deep/', 'docs/deep/b.txt'])
  await expect(files.getByTestId('tar-to-docs')).toHaveCount(0)

  // Mode.
  await files.getByTestId('chmod-docs').click()
  await expect(box(page).locator('input')).toHaveValue('755')
  await box(page).locator('input').fill('700')
  await box(page).getByRole('button', { name: '确定' }).click()
  await expect(files.locator('.el-table__row', { has: page.getByTestId('file-docs') })).toContainText('drwx------')

  // A directory with content: the confirmation names its entries.
  await files.getByTestId('remove-docs').click()
  await expect(box(page)).toContainText('包含 3 个条目')
  await box(page).getByRole('button', { name: '确定' }).click()
  await expect(files.getByTestId('file-docs')).toHaveCount(0)
  expect(ssh('test -e fm/docs && echo present || echo gone').toString().trim()).toBe('gone')
})

test('the editor saves with Ctrl+S, asks before dropping changes, and a reload keeps the place', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await openEntry(page, 'editor-sshd', 'ed')
  ssh('mkdir -p ed/sub && printf "first\\n" > ed/sub/note.txt')
  await page.getByRole('button', { name: '刷新' }).click()
  const files = page.getByTestId('file-table')
  await files.getByTestId('file-sub').click()
  await expect(files.getByTestId('file-note.txt')).toBeVisible()

  // A reload comes back to the entry and the directory.
  await expect(page).toHaveURL(/entry=\d+/)
  await page.reload()
  await expect(page.getByTestId('breadcrumbs')).toContainText('sub')
  await expect(files.getByTestId('file-note.txt')).toBeVisible()
  await expect(page.getByTestId('files-machine')).toContainText('editor-sshd')

  await files.getByTestId('file-note.txt').click()
  const editor = page.getByTestId('file-editor').locator('.cm-content')
  await expect(editor).toContainText('first')
  await editor.click()
  await page.keyboard.press('Control+End')
  await page.keyboard.insertText('second\n')
  await expect(page.getByTestId('file-unsaved')).toBeVisible()
  await page.keyboard.press('Control+s')
  await expect(page.locator('.el-message--success', { hasText: '保存成功' }).last()).toBeVisible()
  await expect(page.getByTestId('file-unsaved')).toHaveCount(0)
  expect(ssh('cat ed/sub/note.txt').toString()).toBe('first\nsecond\n')

  // Unsaved changes are confirmed before the editor closes; cancelling keeps them.
  await editor.click()
  await page.keyboard.insertText('third\n')
  await page.getByTestId('file-close').click()
  await expect(box(page)).toContainText('未保存的修改')
  await box(page).getByRole('button', { name: '取消' }).click()
  await expect(editor).toContainText('third')
  await page.getByTestId('file-close').click()
  await box(page).getByRole('button', { name: '确定' }).click()
  await expect(editor).toHaveCount(0)
  expect(ssh('cat ed/sub/note.txt').toString()).toBe('first\nsecond\n')

  // A change made on the machine while the file is open is not overwritten.
  await files.getByTestId('file-note.txt').click()
  await expect(editor).toContainText('second')
  ssh('printf "theirs\\n" > ed/sub/note.txt')
  await editor.click()
  await page.keyboard.insertText('mine\n')
  await page.keyboard.press('Control+s')
  await expect(page.locator('.el-message--error', { hasText: '文件已被修改' })).toBeVisible()
  await expect(page.getByTestId('file-unsaved')).toBeVisible()
  expect(ssh('cat ed/sub/note.txt').toString()).toBe('theirs\n')
})

test('two files dropped on the browser are uploaded, each with its progress row', async ({ page }) => {
  const { username, password } = admin()
  await signIn(page, username, password)
  await openEntry(page, 'drop-sshd', 'drop')
  const dropped = await page.evaluateHandle(() => {
    const dt = new DataTransfer()
    dt.items.add(new File(['one\n'], 'one.txt', { type: 'text/plain' }))
    dt.items.add(new File(['two two\n'], 'two.txt', { type: 'text/plain' }))
    return dt
  })
  await page.getByTestId('file-browser').dispatchEvent('drop', { dataTransfer: dropped })
  await expect(page.getByTestId('upload-progress')).toHaveCount(2)
  await expect(page.getByTestId('upload-progress').nth(1)).toContainText('100%')
  await expect
    .poll(() => ssh('cat drop/one.txt drop/two.txt 2>/dev/null || true').toString(), { timeout: 20_000 })
    .toBe('one\ntwo two\n')
})

test('a machine signs in with a stored key that is never shown back', async ({ page }) => {
  const dir = mkdtempSync(join(tmpdir(), 'korvane-web-key-'))
  const keyFile = join(dir, 'id_ed25519')
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', 'web pass', '-C', 'web-test', '-f', keyFile])
  execFileSync(fileURLToPath(new URL('../../scripts/sshd.sh', import.meta.url)), ['authorize', env('KORVANE_TEST_SSH_DIR'), keyFile + '.pub'])
  const key = readFileSync(keyFile, 'utf8')

  const { username, password } = admin()
  await signIn(page, username, password)
  await page.goto('/#/machines')
  await page.getByTestId('add-machine').click()
  const dialog = page.getByRole('dialog', { name: '添加机器' })
  await input(dialog, 'machine-name').fill('key-sshd')
  await input(dialog, 'machine-ip').fill(env('KORVANE_TEST_SSH_HOST'))
  await input(dialog, 'machine-port').fill(env('KORVANE_TEST_SSH_PORT'))
  await input(dialog, 'machine-username').fill(env('KORVANE_TEST_SSH_USER'))
  await input(dialog, 'machine-key').fill(key)
  await input(dialog, 'machine-tag').fill('keyed')
  // A wrong passphrase is refused with its cause.
  await input(dialog, 'machine-passphrase').fill('not it')
  await dialog.getByTestId('machine-save').click()
  await expect(page.locator('.el-message--error').last()).toContainText('私钥无法读取')
  await input(dialog, 'machine-passphrase').fill('web pass')
  await dialog.getByTestId('machine-save').click()
  await expect(dialog).toBeHidden()
  const row = page.getByTestId('machine-table').locator('.el-table__row', { hasText: 'key-sshd' })
  await expect(row).toBeVisible()

  // Its status comes over the key; the edit form does not show it back.
  await row.getByTestId('machine-status-btn').click()
  await expect(page.getByTestId('machine-status').getByTestId('status-up')).not.toBeEmpty()
  await page.keyboard.press('Escape')
  await row.getByRole('button', { name: '编辑' }).click()
  const edit = page.getByRole('dialog', { name: '编辑机器' })
  await expect(input(edit, 'machine-key')).toHaveValue('')
  await expect(input(edit, 'machine-password')).toHaveValue('')

  // The filter box finds it, and a probe finds it reachable.
  await page.keyboard.press('Escape')
  await input(page, 'machine-filter').fill('key-ss')
  await expect(page.getByTestId('machine-table').locator('.el-table__row')).toHaveCount(1)
  await page.getByTestId('machine-probe').click()
  await expect(row.locator('.reach-ok')).toHaveText('可达')
  // The group filter asks the server for the machines of that group.
  await input(page, 'machine-filter').fill('')
  await input(page, 'machine-tag-filter').fill('keyed')
  await input(page, 'machine-tag-filter').press('Enter')
  await expect(page.getByTestId('machine-table').locator('.el-table__row')).toHaveCount(1)
  await expect(row).toContainText('keyed')
})
