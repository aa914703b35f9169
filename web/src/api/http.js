// The HTTP client of the console's JSON API. Every answer is an envelope
// {code, msg, data}: 200 gives data; 501 ("token error") ends the session
// (see session-end.js); anything else is shown to the operator with its msg.
// Either way the call rejects with an ApiError that is already shown: callers
// catch it only to do something more, and the app's error handlers ignore it.
import { ElMessage } from 'element-plus'
import 'element-plus/es/components/message/style/css'
import { session } from '../session.js'
import { t } from '../i18n/index.js'
import { sessionRefused } from './session-end.js'
import { withCause } from './causes.js'

export class ApiError extends Error {
  /** data: what the failed envelope carried besides its message (often null). */
  constructor(code, msg, data = null) {
    super(msg)
    this.code = code
    this.data = data
  }
}

export function query(params) {
  const q = new URLSearchParams()
  for (const [k, v] of Object.entries(params || {})) {
    if (v !== undefined && v !== null && v !== '') q.append(k, String(v))
  }
  const s = q.toString()
  return s ? '?' + s : ''
}

export function apiUrl(path, params) {
  return '/api' + path + query(params)
}

/** Handles an envelope: gives its data or throws (and shows) its message. */
export function unwrap(env, { quiet = false, token = session.token } = {}) {
  if (env && env.code === 200) return env.data
  const code = env ? env.code : 0
  const msg = withCause((env && env.msg) || t('http.failed'), env && env.data)
  if (code === 501) sessionRefused(token)
  else if (!quiet) ElMessage.error(msg)
  throw new ApiError(code, msg, env ? env.data ?? null : null)
}

export async function request(method, path, { params, body, quiet } = {}) {
  const token = session.token
  const headers = {}
  if (token) headers.Authorization = token
  let payload
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json'
    payload = JSON.stringify(body)
  }
  let res
  try {
    res = await fetch(apiUrl(path, params), { method, headers, body: payload })
  } catch {
    if (!quiet) ElMessage.error(t('http.unreachable'))
    throw new ApiError(0, t('http.unreachable'))
  }
  let env
  try {
    env = await res.json()
  } catch {
    env = { code: res.status, msg: t('http.serverError', { status: res.status }) }
  }
  return unwrap(env, { quiet, token })
}

export const get = (path, params, opts) => request('GET', path, { ...opts, params })
export const post = (path, body, opts) => request('POST', path, { ...opts, body })
export const put = (path, body, opts) => request('PUT', path, { ...opts, body })
export const del = (path, params, opts) => request('DELETE', path, { ...opts, params })

/**
 * Sends a multipart form with upload progress (0..100) reported through
 * onProgress; resolves with the envelope's data. An abort of signal stops
 * the transfer and rejects quietly (code -1).
 */
export function upload(path, form, onProgress, signal) {
  const token = session.token
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    if (signal) {
      if (signal.aborted) return reject(new ApiError(-1, t('http.cancelled')))
      signal.addEventListener('abort', () => xhr.abort())
    }
    xhr.onabort = () => reject(new ApiError(-1, t('http.cancelled')))
    xhr.open('POST', apiUrl(path))
    if (token) xhr.setRequestHeader('Authorization', token)
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress(Math.round((e.loaded * 100) / e.total))
    }
    xhr.onerror = () => {
      ElMessage.error(t('http.uploadFailed'))
      reject(new ApiError(0, t('http.uploadFailed')))
    }
    xhr.onload = () => {
      let env
      try {
        env = JSON.parse(xhr.responseText)
      } catch {
        env = { code: xhr.status, msg: t('http.serverError', { status: xhr.status }) }
      }
      try {
        resolve(unwrap(env, { token }))
      } catch (e) {
        reject(e)
      }
    }
    xhr.send(form)
  })
}
