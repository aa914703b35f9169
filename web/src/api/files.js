// Routes of a machine's file entries (configured roots) and of the files below them.
import { apiUrl, del, get, post, upload } from './http.js'

export const listFileEntries = (machineId, params) => get(`/machines/${machineId}/files`, params)
export const saveFileEntry = (machineId, form) => post(`/machines/${machineId}/files`, { ...form, machineId })
export const deleteFileEntry = (machineId, id) => del(`/machines/${machineId}/files/${id}`)

const filesPath = (machineId, entryId, op) => `/machines/${machineId}/files/${entryId}/${op}`

export const readDir = (machineId, entryId, path) => get(filesPath(machineId, entryId, 'read-dir'), { path })
export const readFile = (machineId, entryId, path) => get(filesPath(machineId, entryId, 'read'), { path })
export const writeFile = (machineId, entryId, body) => post(filesPath(machineId, entryId, 'write'), body)
export const makeDir = (machineId, entryId, path) => post(filesPath(machineId, entryId, 'mkdir'), { path })
export const movePath = (machineId, entryId, path, to) => post(filesPath(machineId, entryId, 'rename'), { path, to })
export const chmodPath = (machineId, entryId, path, mode) => post(filesPath(machineId, entryId, 'chmod'), { path, mode })
export const countEntries = (machineId, entryId, path) => get(filesPath(machineId, entryId, 'count'), { path })
export const removeTree = (machineId, entryId, path, count) => del(filesPath(machineId, entryId, 'remove-tree'), { path, count })
export const removePath = (machineId, entryId, path) => del(filesPath(machineId, entryId, 'remove'), { path })
export const uploadFile = (machineId, entryId, form, onProgress, signal) =>
  upload(filesPath(machineId, entryId, 'upload'), form, onProgress, signal)

// Links the browser follows itself (a download), so the token goes in the query.
export const fileDownloadUrl = (machineId, entryId, path, token) => apiUrl(filesPath(machineId, entryId, 'read'), { type: 1, path, token })
export const treeDownloadUrl = (machineId, entryId, path, token) => apiUrl(filesPath(machineId, entryId, 'tar'), { path, token })
