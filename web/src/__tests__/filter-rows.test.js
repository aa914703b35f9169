import { expect, test } from 'vitest'
import { byFields, filterRows } from '../components/filter-rows.js'

const tree = [
  { id: 1, name: '机器管理', code: 'machine', children: [{ id: 2, name: '执行脚本', code: 'machine:script:run', children: [] }, { id: 3, name: '终端', code: 'machine:terminal' }] },
  { id: 4, name: '系统管理', code: 'sys' },
]
const ids = (rows) => rows.map((r) => [r.id, ...(r.children ? [ids(r.children)] : [])])

test.each([
  ['empty keyword keeps all', '  ', [[1, [[2, []], [3]]], [4]]],
  ['a match below keeps the parent with only the match', 'SCRIPT', [[1, [[2, []]]]]],
  ['a matching parent keeps all its children', 'machine', [[1, [[2, []], [3]]]]],
  ['no match, no rows', 'nothing', []],
])('%s', (_, word, expected) => {
  expect(ids(filterRows(tree, word, byFields('name', 'code')))).toEqual(expected)
})
