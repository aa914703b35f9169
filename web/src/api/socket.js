// The console's WebSockets. A browser cannot set headers on them, so the
// access token goes as a subprotocol after the marker "korvane.token": the
// URL (access logs, the browser's own error messages) never holds it.
import { session } from '../session.js'
import { query } from './http.js'

const TOKEN_PROTOCOL = 'korvane.token'

/** Opens the WebSocket of an API route (path below /api) with the signed-in account's token. */
export function openApiSocket(path, params) {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:'
  return new WebSocket(`${proto}//${location.host}/api${path}` + query(params), [TOKEN_PROTOCOL, session.token])
}
