// The web terminal's WebSocket. The access token goes as a subprotocol after
// the marker "korvane.token", so the URL (access logs, the browser's own
// error messages) never holds it.
import { session } from '../session.js'
import { query } from './http.js'

export const TOKEN_PROTOCOL = 'korvane.token'

export function openTerminalSocket(machineId, cols, rows) {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:'
  const url = `${proto}//${location.host}/api/machines/${machineId}/terminal` + query({ cols, rows })
  return new WebSocket(url, [TOKEN_PROTOCOL, session.token])
}
