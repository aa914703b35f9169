// Calls of the console's JSON API. Every answer is an envelope
// {code, msg, data}: 200 gives data, 501 ("token error") ends the session and
// returns to sign-in, anything else is shown to the operator with its msg.
import { ElMessage } from 'element-plus'
import 'element-plus/es/components/message/style/css'
import { session, signOut } from '../session.js'
import router from '../router.js'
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
    if (v !== undefined && v !== null) q.append(k, String(v))
  }
  const s = q.toString()
  return s ? '?' + s : ''
}

export function apiUrl(path, params) {
  return '/api' + path + query(params)
}

function tokenExpired() {
  signOut()
  if (router.currentRoute.value.name !== 'Login') {
    router.push({ name: 'Login', query: { redirect: router.currentRoute.value.fullPath } })
  }
}

/** Handles an envelope: gives its data or throws (and shows) its message. */
export function unwrap(env, { quiet = false } = {}) {
  if (env && env.code === 200) return env.data
  const code = env ? env.code : 0
  const msg = withCause((env && env.msg) || '请求失败', env && env.data)
  if (code === 501) {
    tokenExpired()
    if (!quiet) ElMessage.error('登录已失效，请重新登录')
  } else if (!quiet) {
    ElMessage.error(msg)
  }
  throw new ApiError(code, msg, env ? env.data ?? null : null)
}

export async function request(method, path, { params, body, quiet } = {}) {
  const headers = {}
  if (session.token) headers.Authorization = session.token
  let payload
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json'
    payload = JSON.stringify(body)
  }
  let res
  try {
    res = await fetch(apiUrl(path, params), { method, headers, body: payload })
  } catch (e) {
    if (!quiet) ElMessage.error('无法连接服务器')
    throw new ApiError(0, '无法连接服务器')
  }
  let env
  try {
    env = await res.json()
  } catch {
    env = { code: res.status, msg: `服务器错误 (HTTP ${res.status})` }
  }
  return unwrap(env, { quiet })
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
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    if (signal) {
      if (signal.aborted) return reject(new ApiError(-1, '已取消'))
      signal.addEventListener('abort', () => xhr.abort())
    }
    xhr.onabort = () => reject(new ApiError(-1, '已取消'))
    xhr.open('POST', apiUrl(path))
    if (session.token) xhr.setRequestHeader('Authorization', session.token)
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress(Math.round((e.loaded * 100) / e.total))
    }
    xhr.onerror = () => {
      ElMessage.error('上传失败：网络错误')
      reject(new ApiError(0, '上传失败：网络错误'))
    }
    xhr.onload = () => {
      let env
      try {
        env = JSON.parse(xhr.responseText)
      } catch {
        env = { code: xhr.status, msg: `服务器错误 (HTTP ${xhr.status})` }
      }
      try {
        resolve(unwrap(env))
      } catch (e) {
        reject(e)
      }
    }
    xhr.send(form)
  })
}
