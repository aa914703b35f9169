// The WebSockets of terminals: a machine's shell, and watching a recorded
// terminal session live.
import { openApiSocket } from './socket.js'
import { post } from './http.js'

/**
 * Opens the shell socket of a machine with a one-time ticket asked for just
 * before (the access token never goes with the socket). sessionId, when
 * given, names the shell so that a later socket can take it over. Resolves
 * with null when wanted() says no after the ticket came (the view moved on);
 * rejects with the ApiError of the ticket request, unshown.
 */
export async function openTerminalSocket(machineId, cols, rows, sessionId, wanted = () => true) {
  const { ticket } = await post(`/machines/${machineId}/terminal-ticket`, undefined, { quiet: true })
  if (!wanted()) return null
  return openApiSocket(
    `/machines/${machineId}/terminal`,
    { cols, rows, session: sessionId || undefined, detail: 1, ticket },
    { withToken: false },
  )
}

export const watchTerminalSession = (sessionId) => openApiSocket(`/terminal/sessions/${sessionId}/watch`)
