// A refused token (code 501) ends the session with a reason the sign-in page
// shows: either the token itself no longer passes (expired, or signed with
// another key), or it passes but the server no longer holds the account's
// permission codes (the server restarted, the account was idle for 30
// minutes, or it was disabled). A route that needs only a token tells the
// two apart. The sign-in page then returns to the page the operator was on.
import { session, signOut } from '../session.js'
import router from '../router.js'

let ending = null

/** Ends the session of `token` once, however many calls it refused. */
export function sessionRefused(token) {
  if (!token || token !== session.token || ending) return ending
  ending = reasonFor(token)
    .then((reason) => {
      if (session.token !== token) return
      const from = router.currentRoute.value
      signOut()
      if (from.name !== 'Login') {
        const query = { reason }
        if (from.fullPath !== '/') query.redirect = from.fullPath
        return router.push({ name: 'Login', query })
      }
    })
    .finally(() => (ending = null))
  return ending
}

async function reasonFor(token) {
  try {
    const res = await fetch('/api/sys/accounts?pageNum=1&pageSize=1', { headers: { Authorization: token } })
    const env = await res.json()
    return env.code === 200 ? 'restarted' : 'expired'
  } catch {
    return 'expired'
  }
}
