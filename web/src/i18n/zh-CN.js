// Chinese texts (the default language).
export default {
  app: { title: 'Korvane 运维控制台' },
  common: {
    ok: '确定', cancel: '取消', save: '保存', refresh: '刷新', edit: '编辑', delete: '删除', confirm: '确认',
    enable: '启用', disable: '禁用', enabled: '启用', disabled: '禁用', normal: '正常', status: '状态',
    creator: '创建者', createTime: '创建时间', actions: '操作', name: '名称', remark: '备注',
    filter: '搜索', saved: '保存成功', changed: '修改成功', deleted: '删除成功',
  },
  route: {
    Home: '首页', AccountList: '账号管理', RoleList: '角色管理', TwoStep: '两步验证', ResourceList: '资源管理',
    MachineList: '机器列表', MachineTerminal: '终端', MachineFiles: '文件', MachineScripts: '脚本', DbQuery: 'SQL查询',
    TerminalSessions: '会话记录', OpLogList: '操作日志',
  },
  menu: {
    sys: '系统管理', account: '账号管理', role: '角色管理', resource: '资源管理',
    machine: '机器管理', machines: '机器列表', db: '数据库', 'db-query': 'SQL查询',
    audit: '审计', oplog: '操作日志', 'terminal-sessions': '会话记录',
  },
  layout: {
    changePassword: '修改密码', twoStep: '两步验证', logout: '退出登录', terminals: '终端', noTerminal: '没有打开的终端',
    collapse: '收起菜单', expand: '展开菜单', dark: '深色模式', light: '浅色模式', language: '语言',
    shortcuts: '快捷键', shortcutHelp: '显示快捷键', shortcutMenu: '展开或收起菜单', shortcutTheme: '切换深色模式',
    oldPassword: '原密码', newPassword: '新密码', again: '确认新密码', oldPasswordRequired: '请输入原密码',
    mismatch: '两次输入的新密码不一致', passwordChanged: '密码已修改',
  },
  password: { required: '请输入密码', min: '密码长度不能少于{n}位', placeholder: '至少{n}位' },
  forbidden: { title: '没有权限', text: '当前账号没有打开此页面的权限，请联系管理员分配。', home: '返回首页' },
  login: {
    username: '用户名', password: '密码', submit: '登录', usernameRequired: '请输入用户名', passwordRequired: '请输入密码',
    codeHint: '请输入身份验证器 App 中的六位验证码', recoveryHint: '请输入一个恢复码', code: '六位验证码', recovery: '恢复码',
    verify: '验证', useRecovery: '使用恢复码', useCode: '使用验证码', back: '返回',
  },
  session: {
    expired: '登录已失效，请重新登录',
    restarted: '服务已重启或长时间未操作，权限已失效，请重新登录',
    resume: '重新登录后将回到原来的页面',
    again: '重新登录',
    disabled: '账号已被禁用，请联系管理员',
    resumed: '已重新登录，请重试刚才的操作',
    signedOut: '已在本浏览器的另一个标签页退出登录',
  },
  http: { failed: '请求失败', unreachable: '无法连接服务器', serverError: '服务器错误 (HTTP {status})', uploadFailed: '上传失败：网络错误' },
  account: {
    add: '新建账号', username: '用户名', totp: '两步验证', totpOn: '已开启', totpOff: '未开启', viewRoles: '查看角色',
    assignRoles: '分配角色', resetPassword: '重置密码', resetTotp: '重置两步验证', rolesOf: '{name} 的角色', role: '角色',
    assigner: '分配者', assignTime: '分配时间', assignTitle: '为 {name} 分配角色', usernameRequired: '用户名不能为空',
    created: '账号已创建', resetTitle: '重置 {name} 的密码', passwordReset: '密码已重置', totpReset: '两步验证已重置',
    confirmResetTotp: '确定重置账号“{name}”的两步验证吗？重置后该账号仅凭密码即可登录。',
    confirmDisable: '确定禁用账号“{name}”吗？', filter: '按用户名筛选',
  },
  role: {
    add: '新建角色', editTitle: '编辑角色', grant: '分配资源', viewResources: '查看资源', nameRequired: '请输入名称',
    grantTitle: '分配资源：{name}', grantedTitle: '已分配资源：{name}', grantHint: '勾选一项时其上级菜单一并勾选；取消时其下级一并取消。',
    noResources: '暂无资源', confirmDelete: '确定删除角色“{name}”吗？', filter: '按名称或备注筛选',
  },
  resource: {
    addTop: '新建顶级菜单', addChild: '添加子资源', type: '类型', menu: '菜单', permission: '权限', editTitle: '编辑资源',
    addTitle: '新建资源', code: '编码', weight: '排序权重', routeName: '路由名', icon: '图标', menuCode: '菜单编码',
    permissionCode: '权限码，如 machine:file:add', routeNameHint: '如 MachineList', iconHint: 'Element Plus 图标名，如 Monitor',
    nameRequired: '请输入名称', codeRequired: '请输入编码', missing: '该资源不存在', confirmDelete: '确定删除资源“{name}”吗？',
    filter: '按名称筛选',
  },
}
