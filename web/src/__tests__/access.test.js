import { describe, expect, test } from 'vitest'
import { hasMenu, menuPath, pageAllowed } from '../access.js'

// A menu tree as the sign-in answer gives it: meta is JSON text.
const menus = [
  {
    id: 1, code: 'sys', name: '系统管理', meta: '{"routeName":"Sys"}',
    children: [{ id: 2, code: 'account', name: '账号管理', meta: '{"icon":"User","routeName":"AccountList"}', children: [] }],
  },
  { id: 20, code: 'machine', name: '机器管理', meta: { routeName: 'Machine' }, children: [{ id: 21, name: '机器列表', meta: 'not json' }] },
]

describe('page guard', () => {
  test.each([
    ['a page of a menu held', { meta: { menu: 'AccountList' } }, true],
    ['a page of a menu not held', { meta: { menu: 'RoleList' } }, false],
    ['a page of a menu whose meta is not JSON', { meta: { menu: 'MachineList' } }, false],
    ['a page without a menu', { meta: {} }, true],
    ['a route without meta', {}, true],
  ])('%s', (_, route, allowed) => {
    expect(pageAllowed(route, menus)).toBe(allowed)
  })

  test('no menus at all open only pages without a menu', () => {
    expect(pageAllowed({ meta: { menu: 'AccountList' } }, [])).toBe(false)
    expect(pageAllowed({ meta: { menu: 'AccountList' } }, undefined)).toBe(false)
    expect(pageAllowed({ meta: {} }, undefined)).toBe(true)
  })

  test('menus are found at any depth, and their path from the root', () => {
    expect(hasMenu(menus, 'Sys')).toBe(true)
    expect(hasMenu(menus, 'Machine')).toBe(true)
    expect(menuPath(menus, 'AccountList').map((m) => m.code)).toEqual(['sys', 'account'])
    expect(menuPath(menus, 'Nothing')).toEqual([])
  })
})
