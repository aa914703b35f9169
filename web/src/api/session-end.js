// A refused token (code 501) ends the session, in one of two ways. When the
// token itself no longer passes (expired, or signed with another key), the
// sign-in page opens, says so and afterwards returns to the page the operator
// was on (disabling an account or signing it out ends its tokens, so this is
// also what a disabled account sees). When the token still passes but the
// server no longer holds the account's permission codes (the server
// restarted, or no coded call came for 30 minutes), the layout asks for the
// password over the page (`sessionEnd.reason`), so the page and an open
// dialog keep what was typed. A route that needs only a token tells the two
// apart.
import { reactive } from 'vue'
import { session, signOut } from '../session.js'
import router from '../router.js'

export const sessionEnd = reactive({ reason: '' })

let ending = null

/** Ends the session of `token` once, however many calls it refused. */
export function sessionRefused(token) {
  if (!token || token !== session.token || ending) return ending
  ending = reasonFor(token)
    .then((reason) => {
      if (session.token !== token) return
      if (reason === 'restarted' && router.currentRoute.value.name !== 'Login') sessionEnd.reason = reason
      else return toSignIn(reason)
    })
    .finally(() => (ending = null))
  return ending
}

/** Signs out and opens the sign-in page, which names the reason and returns here afterwards. */
export function toSignIn(reason) {
  const from = router.currentRoute.value
  sessionEnd.reason = ''
  signOut()
  if (from.name === 'Login') return
  const query = reason ? { reason } : {}
  if (from.fullPath !== '/') query.redirect = from.fullPath
  return router.push({ name: 'Login', query })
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

/**
 * Asks now and then (every minute, and when the page comes back into view)
 * about the signed-in account, so that a session ended elsewhere does not go
 * on unnoticed until the next coded call. An account disabled through the
 * console has lost its tokens: the route refuses it and the session ends as
 * expired. One whose status was changed in the database alone still passes
 * and is signed out with the reason "disabled". Gives the function that
 * stops asking.
 */
export function watchOwnAccount(ownAccount, everyMs = 60_000) {
  let busy = false
  async function check() {
    if (busy || !session.token || document.visibilityState === 'hidden') return
    busy = true
    try {
      const me = await ownAccount()
      if (me && me.status !== 1) toSignIn('disabled')
    } catch {
      // refused tokens end the session on their own; other failures wait for the next check
    } finally {
      busy = false
    }
  }
  const timer = setInterval(check, everyMs)
  window.addEventListener('focus', check)
  document.addEventListener('visibilitychange', check)
  return () => {
    clearInterval(timer)
    window.removeEventListener('focus', check)
    document.removeEventListener('visibilitychange', check)
  }
}
