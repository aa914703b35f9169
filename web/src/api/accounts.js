// Routes of accounts and sign-in.
import { get, post, put } from './http.js'

export const login = (username, password) => post('/sys/accounts/login', { username, password }, { quiet: true })
export const loginTotp = (ticket, code) => post('/sys/accounts/login/totp', { ticket, code }, { quiet: true })
export const changeOwnPassword = (oldPassword, newPassword) => post('/sys/accounts/password', { oldPassword, newPassword })

export const listAccounts = (params) => get('/sys/accounts', params)
export const createAccount = (form) => post('/sys/accounts', form)
export const setAccountStatus = (id, status) => put(`/sys/accounts/${id}/status`, { status })
export const resetAccountPassword = (id, password) => put(`/sys/accounts/${id}/password`, { password })
export const accountRoles = (id) => get(`/sys/accounts/${id}/roles`)
export const accountRoleIds = (id) => get(`/sys/accounts/${id}/roleIds`)
export const saveAccountRoles = (id, roleIds) => post('/sys/accounts/roles', { id, roleIds: roleIds.join(',') })
export const totpAccountIds = () => get('/sys/accounts/totp')
export const resetAccountTotp = (id) => put(`/sys/accounts/${id}/totp`)
export const ownAccount = () => get('/sys/accounts/self', undefined, { quiet: true })
