import { beforeEach, describe, expect, test, vi } from 'vitest'

// The client's collaborators that need a browser: the toast, the session
// store and the session end are replaced by recorders.
const shown = []
vi.mock('element-plus', () => ({ ElMessage: { error: (m) => shown.push(m) } }))
vi.mock('element-plus/es/components/message/style/css', () => ({}))
const refused = []
vi.mock('../api/session-end.js', () => ({ sessionRefused: (token) => refused.push(token) }))
vi.mock('../session.js', () => ({ session: { token: 'tok-1' } }))

const { ApiError, query, request, unwrap } = await import('../api/http.js')

beforeEach(() => {
  shown.length = 0
  refused.length = 0
})

describe('query', () => {
  test.each([
    [{}, ''],
    [{ a: 1, b: 'x y' }, '?a=1&b=x+y'],
    [{ a: undefined, b: null, c: '', d: 0 }, '?d=0'],
  ])('%j', (params, text) => expect(query(params)).toBe(text))
})

describe('unwrap', () => {
  test('200 gives the data and shows nothing', () => {
    expect(unwrap({ code: 200, msg: 'success', data: { a: 1 } })).toEqual({ a: 1 })
    expect(shown).toEqual([])
  })

  test('a business error is shown once and rejects with an ApiError', () => {
    expect(() => unwrap({ code: 400, msg: '名称已存在', data: null })).toThrow(ApiError)
    expect(shown).toEqual(['名称已存在'])
    expect(refused).toEqual([])
  })

  test('quiet leaves the showing to the caller', () => {
    expect(() => unwrap({ code: 400, msg: 'x' }, { quiet: true })).toThrow('x')
    expect(shown).toEqual([])
  })

  test('501 ends the session of the token that was sent, with no toast', () => {
    const e = (() => {
      try {
        unwrap({ code: 501, msg: 'token error' }, { token: 'tok-0' })
      } catch (err) {
        return err
      }
    })()
    expect(e).toBeInstanceOf(ApiError)
    expect(e.code).toBe(501)
    expect(refused).toEqual(['tok-0'])
    expect(shown).toEqual([])
  })
})

describe('request', () => {
  test('sends the bare token and a JSON body, and reads the envelope', async () => {
    const calls = []
    globalThis.fetch = async (url, init) => {
      calls.push({ url, init })
      return { status: 200, json: async () => ({ code: 200, data: 7 }) }
    }
    expect(await request('POST', '/sys/roles', { body: { name: 'r' }, params: { a: 1 } })).toBe(7)
    expect(calls[0].url).toBe('/api/sys/roles?a=1')
    expect(calls[0].init.headers).toEqual({ Authorization: 'tok-1', 'Content-Type': 'application/json' })
    expect(calls[0].init.body).toBe('{"name":"r"}')
  })

  test('an answer that is not JSON becomes a shown server error', async () => {
    globalThis.fetch = async () => ({ status: 502, json: async () => JSON.parse('<html>') })
    await expect(request('GET', '/x')).rejects.toMatchObject({ code: 502 })
    expect(shown).toEqual(['服务器错误 (HTTP 502)'])
  })

  test('no connection is shown and rejects with code 0', async () => {
    globalThis.fetch = async () => {
      throw new TypeError('Failed to fetch')
    }
    await expect(request('GET', '/x')).rejects.toMatchObject({ code: 0 })
    expect(shown).toEqual(['无法连接服务器'])
  })
})
