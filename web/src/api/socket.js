// The console's WebSockets. A browser cannot set headers on them, so the
// access token goes as a subprotocol after the marker "korvane.token": the
// URL (access logs, the browser's own error messages) never holds it.
import { session } from '../session.js'
import { query } from './http.js'

const TOKEN_PROTOCOL = 'korvane.token'

/**
 * Opens the WebSocket of an API route (path below /api) with the signed-in
 * account's token, or with none when withToken is false (params carry a
 * ticket of their own instead).
 */
export function openApiSocket(path, params, { withToken = true } = {}) {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:'
  const url = `${proto}//${location.host}/api${path}` + query(params)
  return withToken ? new WebSocket(url, [TOKEN_PROTOCOL, session.token]) : new WebSocket(url)
}
