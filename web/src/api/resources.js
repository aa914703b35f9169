// Routes of resources (menus and permission codes).
import { del, get, post, put } from './http.js'

export const resourceTree = () => get('/sys/resources')
export const getResource = (id) => get(`/sys/resources/${id}`)
export const saveResource = (form) => post('/sys/resources', form)
// 0 is not a valid status in the path; -1 disables.
export const setResourceStatus = (id, enabled) => put(`/sys/resources/${id}/${enabled ? 1 : -1}`)
export const deleteResource = (id) => del(`/sys/resources/${id}`)
