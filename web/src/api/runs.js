// Routes of script runs over several machines.
import { get, post } from './http.js'
import { openApiSocket } from './socket.js'

export const startRun = (body) => post('/script-runs', body)
export const getRun = (id) => get(`/script-runs/${id}`, {}, { quiet: true })
export const runOutput = (id, targetId, offset) => get(`/script-runs/${id}/targets/${targetId}/output`, { offset }, { quiet: true })
export const cancelRun = (id) => post(`/script-runs/${id}/cancel`)
export const listRuns = (params) => get('/script-runs', params)
export const watchRun = (id) => openApiSocket(`/script-runs/${id}/watch`)
