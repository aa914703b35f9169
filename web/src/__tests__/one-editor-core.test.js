import { expect, test } from 'vitest'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

// CodeMirror's packages share classes (ranges, decorations, facets) through
// @codemirror/state and @codemirror/view; a second nested copy of either makes
// decorations of one copy meet range sets of the other, which breaks the
// editor as soon as an extension such as selection-match highlighting runs.
test('the lock file resolves every @codemirror package to one copy', () => {
  const lock = JSON.parse(readFileSync(fileURLToPath(new URL('../../package-lock.json', import.meta.url)), 'utf8'))
  const nested = Object.keys(lock.packages).filter((p) => /node_modules\/.+\/node_modules\/@codemirror\//.test(p))
  expect(nested).toEqual([])
})
