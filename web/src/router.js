import { createRouter, createWebHashHistory } from 'vue-router'
import { session } from './session.js'

// Every page is its own chunk, loaded when first visited.
const routes = [
  { path: '/login', name: 'Login', component: () => import('./views/Login.vue'), meta: { public: true } },
  { path: '/totp-enrol', name: 'TotpEnrol', component: () => import('./views/sys/TwoStep.vue'), props: { enrol: true }, meta: { public: true } },
  {
    path: '/',
    component: () => import('./views/Layout.vue'),
    children: [
      { path: '', name: 'Home', component: () => import('./views/Home.vue'), meta: { title: '首页' } },
      { path: 'sys/accounts', name: 'AccountList', component: () => import('./views/sys/AccountList.vue'), meta: { title: '账号管理' } },
      { path: 'sys/roles', name: 'RoleList', component: () => import('./views/sys/RoleList.vue'), meta: { title: '角色管理' } },
      { path: 'account/two-step', name: 'TwoStep', component: () => import('./views/sys/TwoStep.vue'), meta: { title: '两步验证' } },
      { path: 'sys/resources', name: 'ResourceList', component: () => import('./views/sys/ResourceList.vue'), meta: { title: '资源管理' } },
      { path: 'machines', name: 'MachineList', component: () => import('./views/machine/MachineList.vue'), meta: { title: '机器列表' } },
      { path: 'terminal', name: 'MachineTerminal', component: () => import('./views/machine/TerminalTabs.vue'), meta: { title: '终端' } },
      { path: 'machines/:machineId/files', name: 'MachineFiles', component: () => import('./views/machine/MachineFiles.vue'), meta: { title: '文件' } },
      { path: 'machines/:machineId/scripts', name: 'MachineScripts', component: () => import('./views/machine/MachineScripts.vue'), meta: { title: '脚本' } },
      { path: 'db/query', name: 'DbQuery', component: () => import('./views/db/DbQuery.vue'), meta: { title: 'SQL查询' } },
      { path: 'audit/sessions', name: 'TerminalSessions', component: () => import('./views/audit/TerminalSessions.vue'), meta: { title: '会话记录' } },
      { path: 'audit/logs', name: 'OpLogList', component: () => import('./views/audit/OpLogList.vue'), meta: { title: '操作日志' } },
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
