import { createRouter, createWebHashHistory } from 'vue-router'
import { session } from './session.js'

// Every page is its own chunk, loaded when first visited. meta.menu names the
// menu (by its routeName) whose holders may open the page; the layout shows
// the no-permission page instead to anyone else.
const routes = [
  { path: '/login', name: 'Login', component: () => import('./views/Login.vue'), meta: { public: true } },
  { path: '/totp-enrol', name: 'TotpEnrol', component: () => import('./views/sys/TwoStep.vue'), props: { enrol: true }, meta: { public: true } },
  {
    path: '/',
    component: () => import('./views/Layout.vue'),
    children: [
      { path: '', name: 'Home', component: () => import('./views/Home.vue') },
      { path: 'sys/accounts', name: 'AccountList', component: () => import('./views/sys/AccountList.vue'), meta: { menu: 'AccountList' } },
      { path: 'sys/roles', name: 'RoleList', component: () => import('./views/sys/RoleList.vue'), meta: { menu: 'RoleList' } },
      { path: 'account/two-step', name: 'TwoStep', component: () => import('./views/sys/TwoStep.vue') },
      { path: 'sys/resources', name: 'ResourceList', component: () => import('./views/sys/ResourceList.vue'), meta: { menu: 'ResourceList' } },
      { path: 'machines', name: 'MachineList', component: () => import('./views/machine/MachineList.vue'), meta: { menu: 'MachineList' } },
      { path: 'terminal', name: 'MachineTerminal', component: () => import('./views/machine/TerminalTabs.vue'), meta: { menu: 'MachineList' } },
      { path: 'machines/:machineId/files', name: 'MachineFiles', component: () => import('./views/machine/MachineFiles.vue'), meta: { menu: 'MachineList' } },
      { path: 'machines/:machineId/scripts', name: 'MachineScripts', component: () => import('./views/machine/MachineScripts.vue'), meta: { menu: 'MachineList' } },
      { path: 'db/query', name: 'DbQuery', component: () => import('./views/db/DbQuery.vue'), meta: { menu: 'DbQuery' } },
      { path: 'audit/sessions', name: 'TerminalSessions', component: () => import('./views/audit/TerminalSessions.vue'), meta: { menu: 'TerminalSessions' } },
      { path: 'audit/logs', name: 'OpLogList', component: () => import('./views/audit/OpLogList.vue'), meta: { menu: 'OpLogList' } },
    ],
  },
  { path: '/:rest(.*)*', redirect: { name: 'Home' } },
]

const router = createRouter({ history: createWebHashHistory(), routes })

router.beforeEach((to) => {
  if (!to.meta.public && !session.token) {
    return { name: 'Login', query: to.fullPath !== '/' ? { redirect: to.fullPath } : {} }
  }
  if (to.name === 'Login' && session.token) return { name: 'Home' }
  return true
})

export default router
