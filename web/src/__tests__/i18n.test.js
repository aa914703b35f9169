import { describe, expect, test } from 'vitest'
import zhCN from '../i18n/zh-CN.js'
import en from '../i18n/en.js'
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'

// Every key path of a message tree, "a.b.c".
function keys(tree, prefix = '') {
  return Object.entries(tree).flatMap(([k, v]) => (typeof v === 'object' ? keys(v, `${prefix}${k}.`) : [`${prefix}${k}`]))
}
function leaf(tree, path) {
  return path.split('.').reduce((t, k) => (t == null ? undefined : t[k]), tree)
}
function sources(dir) {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f)
    if (statSync(p).isDirectory()) return f === '__tests__' ? [] : sources(p)
    return /\.(vue|js)$/.test(f) ? [p] : []
  })
}

describe('texts', () => {
  test('both languages have the same keys, none empty, with the same placeholders', () => {
    expect(keys(en).sort()).toEqual(keys(zhCN).sort())
    for (const k of keys(zhCN)) {
      const places = (s) => (s.match(/\{\w+\}/g) || []).sort()
      expect(leaf(en, k), k).not.toBe('')
      expect(places(leaf(en, k)), k).toEqual(places(leaf(zhCN, k)))
    }
  })

  test('no text uses the characters the message syntax reserves', () => {
    for (const tree of [zhCN, en]) for (const k of keys(tree)) expect(leaf(tree, k), k).not.toMatch(/[@|$]/)
  })

  test("every key a source file names with t('…') exists", () => {
    const src = join(import.meta.dirname, '..')
    const used = new Set()
    for (const file of sources(src)) {
      for (const m of readFileSync(file, 'utf8').matchAll(/\bt\('([\w-]+(?:\.[\w-]+)+)'\s*[,)]/g)) used.add(m[1])
    }
    expect(used.size).toBeGreaterThan(50)
    for (const k of used) expect(typeof leaf(zhCN, k), k).toBe('string')
  })

  test('every page inside the layout has a title (the breadcrumb shows it)', () => {
    const router = readFileSync(join(import.meta.dirname, '..', 'router.js'), 'utf8')
    const names = [...router.matchAll(/name: '(\w+)'/g)].map((m) => m[1]).filter((n) => !['Login', 'TotpEnrol'].includes(n))
    expect(names).toContain('AccountList')
    for (const n of names) expect(typeof zhCN.route[n], n).toBe('string')
  })
})
