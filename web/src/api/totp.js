// Routes of the signed-in account's two-step sign-in.
import { get, post } from './http.js'

export const totpStatus = () => get('/sys/accounts/totp/status')
export const totpSetup = (body) => post('/sys/accounts/totp/setup', body)
export const totpEnable = (body) => post('/sys/accounts/totp/enable', body)
export const totpDisable = (code) => post('/sys/accounts/totp/disable', { code })
