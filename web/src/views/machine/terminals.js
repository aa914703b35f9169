// The open terminal tabs, kept while the operator moves between pages.
import { reactive } from 'vue'

let seq = 0
export const terminals = reactive({ tabs: [], active: '' })

export function openTerminalTab(machine) {
  const key = `t${++seq}`
  terminals.tabs.push({ key, machineId: machine.id, title: `${machine.name || machine.ip} #${seq}` })
  terminals.active = key
}

export function closeTerminalTab(key) {
  const i = terminals.tabs.findIndex((t) => t.key === key)
  if (i < 0) return
  terminals.tabs.splice(i, 1)
  if (terminals.active === key) terminals.active = terminals.tabs.length ? terminals.tabs[Math.max(0, i - 1)].key : ''
}
