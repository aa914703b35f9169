// The web terminal's WebSocket. The access token goes as a subprotocol after
// the marker "korvane.token", so the URL (access logs, the browser's own
// error messages) never holds it.
import { session } from '../session.js'
import { query } from './http.js'

export const TOKEN_PROTOCOL = 'korvane.token'

// sessionId, when given, names the shell so that a later socket can take it over.
export function openTerminalSocket(machineId, cols, rows, sessionId) {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:'
  const url = `${proto}//${location.host}/api/machines/${machineId}/terminal` + query({ cols, rows, session: sessionId || undefined, detail: 1 })
  return new WebSocket(url, [TOKEN_PROTOCOL, session.token])
}
