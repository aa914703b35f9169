// Routes of a machine's scripts and of running one on that machine.
import { del, get, post } from './http.js'

export const listScripts = (machineId, params) => get(`/machines/${machineId}/scripts`, params)
export const saveScript = (machineId, form) => post(`/machines/${machineId}/scripts`, { ...form, machineId })
export const deleteScript = (machineId, id) => del(`/machines/${machineId}/scripts/${id}`)
export const runScript = (machineId, scriptId, params) => get(`/machines/${machineId}/scripts/${scriptId}/run`, params, { quiet: true })
