import { expect, test } from 'vitest'
import { withValues, worseFirst } from '../views/fleet-order.js'

const up = (name, sample) => ({ name, latest: { reachable: true, cpuId: 90, memTotal: 100, memAvail: 80, load1: 0.1, cores: 4, ...sample } })
const order = (machines) => machines.map(withValues).sort(worseFirst).map((m) => m.name)

test.each([
  [
    'unreachable before a machine loaded far beyond its cores',
    [up('busy', { load1: 48, cores: 2 }), { name: 'gone', latest: { reachable: false } }],
    ['gone', 'busy'],
  ],
  [
    'never sampled before any reachable one, after the unreachable',
    [up('full', { cpuId: 0 }), { name: 'new', latest: null }, { name: 'gone', latest: { reachable: false } }],
    ['gone', 'new', 'full'],
  ],
  [
    'reachable ones busiest first, by CPU, memory or load per core',
    [up('calm'), up('cpu', { cpuId: 20 }), up('mem', { memAvail: 5 }), up('load', { load1: 6, cores: 2 })],
    ['load', 'mem', 'cpu', 'calm'],
  ],
  ['equal ones by name', [up('b'), up('a')], ['a', 'b']],
])('%s', (_, machines, expected) => {
  expect(order(machines)).toEqual(expected)
})
