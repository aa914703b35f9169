// Routes of roles and their grants.
import { del, get, post } from './http.js'

export const listRoles = (params) => get('/sys/roles', params)
export const saveRole = (form) => post('/sys/roles', form)
export const deleteRole = (id) => del(`/sys/roles/${id}`)
export const roleResourceIds = (id) => get(`/sys/roles/${id}/resourceIds`)
export const roleResources = (id) => get(`/sys/roles/${id}/resources`)
export const saveRoleResources = (id, resourceIds) => post(`/sys/roles/${id}/resources`, { id, resourceIds: resourceIds.join(',') })
