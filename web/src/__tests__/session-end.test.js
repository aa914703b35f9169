import { beforeEach, expect, test, vi } from 'vitest'

// The router and the session store without a browser: a current route and
// recorders of what the session end does to them.
const pushed = []
const current = { value: { name: 'RoleList', fullPath: '/sys/roles' } }
vi.mock('../router.js', () => ({ default: { currentRoute: current, push: (to) => pushed.push(to) } }))
const session = { token: '' }
let signedOut = 0
vi.mock('../session.js', () => ({
  session,
  signOut: () => {
    signedOut++
    session.token = ''
  },
}))

const { sessionEnd, sessionRefused } = await import('../api/session-end.js')

let probes = []
function probeAnswers(code) {
  globalThis.fetch = async (url, init) => {
    probes.push({ url, token: init.headers.Authorization })
    return { json: async () => ({ code }) }
  }
}

beforeEach(() => {
  pushed.length = 0
  probes = []
  signedOut = 0
  session.token = 'tok'
  sessionEnd.reason = ''
  current.value = { name: 'RoleList', fullPath: '/sys/roles' }
})

test('a token that still passes: the password is asked over the page, the session kept', async () => {
  probeAnswers(200)
  await sessionRefused('tok')
  expect(probes).toEqual([{ url: '/api/sys/accounts?pageNum=1&pageSize=1', token: 'tok' }])
  expect(sessionEnd.reason).toBe('restarted')
  expect(signedOut).toBe(0)
  expect(pushed).toEqual([])
})

test('a token that no longer passes: signed out, to sign-in with the reason and the way back', async () => {
  probeAnswers(501)
  await sessionRefused('tok')
  expect(signedOut).toBe(1)
  expect(pushed).toEqual([{ name: 'Login', query: { reason: 'expired', redirect: '/sys/roles' } }])
})

test('many refused calls at once probe once and end the session once', async () => {
  probeAnswers(501)
  await Promise.all([sessionRefused('tok'), sessionRefused('tok'), sessionRefused('tok')])
  expect(probes).toHaveLength(1)
  expect(signedOut).toBe(1)
  expect(pushed).toHaveLength(1)
})

test('a refusal of an older token, or with nobody signed in, changes nothing', async () => {
  probeAnswers(501)
  await sessionRefused('old-tok')
  session.token = ''
  await sessionRefused('')
  expect(probes).toEqual([])
  expect(signedOut).toBe(0)
})

test('the server out of reach counts as an expired sign-in', async () => {
  globalThis.fetch = async () => {
    throw new TypeError('Failed to fetch')
  }
  current.value = { name: 'Home', fullPath: '/' }
  await sessionRefused('tok')
  expect(pushed).toEqual([{ name: 'Login', query: { reason: 'expired' } }])
})
