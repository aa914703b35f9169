// The signed-in operator: token, name, menu tree and permission codes, kept
// in the browser session so a reload stays signed in and a new tab does not.
import { reactive } from 'vue'

const KEY = 'korvane-session'

function load() {
  try {
    return JSON.parse(sessionStorage.getItem(KEY)) || {}
  } catch {
    return {}
  }
}

const saved = load()

export const session = reactive({
  token: saved.token || '',
  username: saved.username || '',
  menus: saved.menus || [],
  permissions: saved.permissions || [],
})

export function signIn(answer) {
  session.token = answer.token
  session.username = answer.username
  session.menus = answer.menus || []
  session.permissions = answer.permissions || []
  sessionStorage.setItem(KEY, JSON.stringify(session))
}

export function signOut() {
  session.token = ''
  session.username = ''
  session.menus = []
  session.permissions = []
  sessionStorage.removeItem(KEY)
  // The operator's terminals end with the session (their tabs are not kept for the next one).
  import('./views/machine/terminals.js').then((m) => m.endTerminals())
}

/** True when the signed-in account holds the permission code. */
export function can(code) {
  return session.permissions.includes(code)
}
