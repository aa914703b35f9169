// Routes of the audit pages: recorded terminal sessions and the operation log.
import { apiUrl, del, get } from './http.js'

export const listTerminalSessions = (params, opts) => get('/terminal/sessions', params, opts)
export const deleteTerminalSession = (id) => del(`/terminal/sessions/${id}`)
// The recording; params (download, token) make it a link the browser follows itself.
export const castUrl = (id, params) => apiUrl(`/terminal/sessions/${id}/cast`, params)
export const listOpLogs = (params, opts) => get('/sys/logs', params, opts)
