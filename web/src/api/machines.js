// Routes of machines: the list, host keys and their samples of load.
import { del, get, post } from './http.js'

export const listMachines = (params, opts) => get('/machines', params, opts)
export const saveMachine = (form) => post('/machines', form)
export const deleteMachine = (id) => del(`/machines/${id}`)
export const machineHostKey = (id, opts) => get(`/machines/${id}/hostkey`, null, opts)
export const resetMachineHostKey = (id, fingerprint) => post(`/machines/${id}/hostkey/reset`, { fingerprint })
export const machineTop = (id) => get(`/machines/${id}/top`, undefined, { quiet: true })
// The latest sample of every machine.
export const latestSamples = () => get('/machine-samples', undefined, { quiet: true })
export const machineSamples = (id, from, to, points) => get(`/machine-samples/${id}`, { from, to, points }, { quiet: true })
