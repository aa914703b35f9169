// Which pages the signed-in account may open. A page names the menu that
// shows it (its route's meta.menu, the menu's routeName); the page is open
// when that menu is in the account's menu tree from the sign-in answer.
import { parseMeta } from './meta.js'

/** True when the menu tree holds a menu whose routeName is `name`. */
export function hasMenu(menus, name) {
  return (menus || []).some((m) => parseMeta(m.meta).routeName === name || hasMenu(m.children, name))
}

/** True when the route may be shown to the account with this menu tree. */
export function pageAllowed(route, menus) {
  const menu = route.meta && route.meta.menu
  return !menu || hasMenu(menus, menu)
}

/** The menus from the root of the tree down to the one whose routeName is `name` (empty when none). */
export function menuPath(menus, name) {
  for (const m of menus || []) {
    if (parseMeta(m.meta).routeName === name) return [m]
    const below = menuPath(m.children, name)
    if (below.length) return [m, ...below]
  }
  return []
}
