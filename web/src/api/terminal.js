// The WebSockets of terminals: a machine's shell, and watching a recorded
// terminal session live.
import { openApiSocket } from './socket.js'

// sessionId, when given, names the shell so that a later socket can take it over.
export const openTerminalSocket = (machineId, cols, rows, sessionId) =>
  openApiSocket(`/machines/${machineId}/terminal`, { cols, rows, session: sessionId || undefined, detail: 1 })

export const watchTerminalSession = (sessionId) => openApiSocket(`/terminal/sessions/${sessionId}/watch`)
