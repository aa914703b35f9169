// Signing out on purpose. The server ends the account's tokens (its sign-out
// route), this tab forgets the session and ends its terminals, and the
// browser's other tabs signed in as the same account, whose tokens just
// ended with it, are told to do the same and open the sign-in page.
import { post } from './http.js'
import { session, signOut } from '../session.js'
import router from '../router.js'
import { sessionEnd } from './session-end.js'

const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('korvane-sign-out') : null

/** Signs the operator out here and in the browser's other tabs of the same account. */
export function signOutEverywhere() {
  const username = session.username
  // The call takes the token now; its answer changes nothing here.
  if (session.token) post('/sys/accounts/logout', undefined, { quiet: true }).catch(() => {})
  sessionEnd.reason = ''
  signOut()
  if (channel && username) channel.postMessage({ username })
  return router.replace({ name: 'Login' })
}

if (channel) {
  channel.onmessage = (e) => {
    if (!session.token || !e.data || e.data.username !== session.username) return
    sessionEnd.reason = ''
    signOut()
    router.replace({ name: 'Login', query: { reason: 'signedOut' } })
  }
}
