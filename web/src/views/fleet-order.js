// The order of the landing page's tiles: unreachable machines first, then
// the ones never sampled, then the reachable ones busiest first. The state
// decides before any figure does, so a machine under a load of many times
// its cores never hides an unreachable one.

/** 'up', 'down' or 'unknown' (no sample yet) of a machine with its latest sample. */
export function stateOf(m) {
  if (!m.latest) return 'unknown'
  return m.latest.reachable ? 'up' : 'down'
}

const tier = { down: 2, unknown: 1, up: 0 }

/** The machine with its state and its CPU, memory and load figures (percent). */
export function withValues(m) {
  const s = m.latest
  const out = { ...m, state: stateOf(m), cpuPct: 0, memPct: 0, busy: 0 }
  if (s && s.reachable) {
    out.cpuPct = Math.min(100, Math.max(0, 100 - s.cpuId))
    out.memPct = s.memTotal ? ((s.memTotal - s.memAvail) * 100) / s.memTotal : 0
    const load = s.cores ? (s.load1 / s.cores) * 100 : 0
    out.busy = Math.max(out.cpuPct, out.memPct, load)
  }
  return out
}

/** Compares two machines of withValues for the tiles' order. */
export function worseFirst(a, b) {
  return tier[b.state] - tier[a.state] || b.busy - a.busy || a.name.localeCompare(b.name)
}
