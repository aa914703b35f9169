// The open terminal tabs, kept while the operator moves between pages and,
// in the browser tab's session storage, across a page reload. Each tab names
// its shell with a random id of its own (the terminal route's session
// parameter), so that after a reload or a dropped connection a new socket
// takes the same shell over.
import { reactive, watch } from 'vue'
import { session } from '../../session.js'

const KEY = 'korvane-terminals'

/** A random id for a terminal's shell (also where crypto.randomUUID is missing: plain http). */
export function newSessionId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16))
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

function load() {
  try {
    const saved = JSON.parse(sessionStorage.getItem(KEY))
    // Another operator's tabs are not this one's.
    if (saved && session.token && saved.user === session.username && Array.isArray(saved.tabs)) return saved
  } catch {
    // nothing usable
  }
  return { seq: 0, tabs: [], active: '' }
}

const saved = load()
let seq = saved.seq || 0
export const terminals = reactive({ tabs: saved.tabs, active: saved.active || '' })

watch(
  terminals,
  () => {
    if (!terminals.tabs.length) return sessionStorage.removeItem(KEY)
    sessionStorage.setItem(KEY, JSON.stringify({ user: session.username, seq, tabs: terminals.tabs, active: terminals.active }))
  },
  { deep: true },
)

// Leaving or reloading the page with open terminals asks first (a reload
// finds its shells again; closing the page ends them after a while).
window.addEventListener('beforeunload', (e) => {
  if (!terminals.tabs.length) return
  e.preventDefault()
  e.returnValue = ''
})

export function openTerminalTab(machine) {
  const key = `t${++seq}`
  terminals.tabs.push({ key, machineId: machine.id, title: `${machine.name || machine.ip} #${seq}`, sessionId: newSessionId() })
  terminals.active = key
}

/** Gives the tab's terminal a new shell from its next connection on. */
export function renewTerminalSession(key) {
  const tab = terminals.tabs.find((t) => t.key === key)
  if (tab) tab.sessionId = newSessionId()
  return tab ? tab.sessionId : ''
}

export function closeTerminalTab(key) {
  const i = terminals.tabs.findIndex((t) => t.key === key)
  if (i < 0) return
  terminals.tabs.splice(i, 1)
  if (terminals.active === key) terminals.active = terminals.tabs.length ? terminals.tabs[Math.max(0, i - 1)].key : ''
}

/**
 * Ends every terminal (the operator signs out): their views close their
 * sockets normally, which ends the shells, and nothing is kept for a reload.
 */
export function endTerminals() {
  terminals.tabs.splice(0)
  terminals.active = ''
  sessionStorage.removeItem(KEY)
}
