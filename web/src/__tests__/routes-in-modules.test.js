import { describe, expect, test } from 'vitest'
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'

// Pages and components reach the API through the feature modules of api/
// (accounts.js, machines.js, dbs.js ...); only those modules call the
// request functions of http.js with route paths.
const REQUESTS = new Set(['get', 'post', 'put', 'del', 'upload', 'request'])

function sources(dir) {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f)
    if (statSync(p).isDirectory()) return sources(p)
    return /\.(vue|js)$/.test(f) ? [p] : []
  })
}

/** The request functions a source imports from api/http.js ("*" for the whole module). */
function requestImports(text) {
  const found = []
  const imports = /import\s+([^'"]*?)\s+from\s+['"]([^'"]*)['"]/g
  for (const [, what, from] of text.matchAll(imports)) {
    if (!/(^|\/)api\/http(\.js)?$/.test(from)) continue
    if (/\*\s+as\s+\w+/.test(what)) found.push('*')
    const names = what.match(/\{([^}]*)\}/)
    for (const part of names ? names[1].split(',') : []) {
      const name = part.trim().split(/\s+as\s+/)[0]
      if (REQUESTS.has(name)) found.push(name)
    }
  }
  return found
}

describe('routes live in the api modules', () => {
  test.each([
    ["import { get, post } from '../../api/http.js'", ['get', 'post']],
    ["import {\n  apiUrl,\n  del as remove,\n} from '../api/http.js'", ['del']],
    ["import * as http from '../../api/http'", ['*']],
    ["import { upload } from \"../api/http.js\"", ['upload']],
    ["import { ApiError, query } from '../api/http.js'", []],
    ["import { get } from '../../api/machines.js'", []],
  ])('the scan finds request imports in %j', (text, names) => {
    expect(requestImports(text)).toEqual(names)
  })

  test('no page or component imports a request function of http.js', () => {
    const root = join(import.meta.dirname, '..')
    const files = ['views', 'components'].flatMap((d) => sources(join(root, d)))
    expect(files.some((f) => f.endsWith('MachineFiles.vue'))).toBe(true)
    const offenders = files
      .map((f) => [f.slice(root.length + 1), requestImports(readFileSync(f, 'utf8'))])
      .filter(([, names]) => names.length)
    expect(offenders).toEqual([])
  })
})
