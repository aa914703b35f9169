// English texts.
export default {
  app: { title: 'Korvane operations console' },
  common: {
    ok: 'OK', cancel: 'Cancel', save: 'Save', refresh: 'Refresh', edit: 'Edit', delete: 'Delete', confirm: 'Confirm',
    enable: 'Enable', disable: 'Disable', enabled: 'Enabled', disabled: 'Disabled', normal: 'Active', status: 'Status',
    creator: 'Creator', createTime: 'Created', actions: 'Actions', name: 'Name', remark: 'Remark',
    filter: 'Search', saved: 'Saved', changed: 'Changed', deleted: 'Deleted',
  },
  route: {
    Home: 'Home', AccountList: 'Accounts', RoleList: 'Roles', TwoStep: 'Two-step verification', ResourceList: 'Resources',
    MachineList: 'Machines', MachineTerminal: 'Terminal', MachineFiles: 'Files', MachineScripts: 'Scripts', DbQuery: 'SQL query',
  },
  menu: {
    sys: 'System', account: 'Accounts', role: 'Roles', resource: 'Resources',
    machine: 'Machines', machines: 'Machine list', db: 'Databases', 'db-query': 'SQL query',
  },
  layout: {
    changePassword: 'Change password', twoStep: 'Two-step verification', logout: 'Sign out', terminals: 'Terminal',
    noTerminal: 'No open terminal', collapse: 'Collapse menu', expand: 'Expand menu', dark: 'Dark mode', light: 'Light mode',
    language: 'Language', shortcuts: 'Keyboard shortcuts', shortcutHelp: 'Show keyboard shortcuts',
    shortcutMenu: 'Expand or collapse the menu', shortcutTheme: 'Switch dark mode',
    oldPassword: 'Current password', newPassword: 'New password', again: 'New password again',
    oldPasswordRequired: 'Enter the current password', mismatch: 'The new passwords differ', passwordChanged: 'Password changed',
  },
  password: { required: 'Enter a password', min: 'At least {n} characters', placeholder: 'At least {n} characters' },
  forbidden: { title: 'No permission', text: 'This account may not open this page; ask an administrator to grant it.', home: 'Back to home' },
  login: {
    username: 'User name', password: 'Password', submit: 'Sign in', usernameRequired: 'Enter the user name',
    passwordRequired: 'Enter the password', codeHint: 'Enter the six-digit code of your authenticator app',
    recoveryHint: 'Enter one recovery code', code: 'Six-digit code', recovery: 'Recovery code', verify: 'Verify',
    useRecovery: 'Use a recovery code', useCode: 'Use a code', back: 'Back',
  },
  session: {
    expired: 'Your sign-in has expired; please sign in again',
    restarted: 'The server restarted or you were idle too long, so your permissions lapsed; please sign in again',
    resume: 'After signing in you return to the page you were on',
    again: 'Sign in again',
    resumed: 'Signed in again; please retry what you were doing',
  },
  http: { failed: 'Request failed', unreachable: 'Cannot reach the server', serverError: 'Server error (HTTP {status})', uploadFailed: 'Upload failed: network error' },
  account: {
    add: 'New account', username: 'User name', totp: 'Two-step', totpOn: 'On', totpOff: 'Off', viewRoles: 'Roles',
    assignRoles: 'Assign roles', resetPassword: 'Reset password', resetTotp: 'Reset two-step', rolesOf: 'Roles of {name}',
    role: 'Role', assigner: 'Assigned by', assignTime: 'Assigned', assignTitle: 'Assign roles to {name}',
    usernameRequired: 'The user name is required', created: 'Account created', resetTitle: 'Reset the password of {name}',
    passwordReset: 'Password reset', totpReset: 'Two-step verification reset',
    confirmResetTotp: 'Reset the two-step verification of “{name}”? The account then signs in with its password alone.',
    confirmDisable: 'Disable the account “{name}”?', filter: 'Filter by user name',
  },
  role: {
    add: 'New role', editTitle: 'Edit role', grant: 'Grant resources', viewResources: 'Resources', nameRequired: 'Enter a name',
    grantTitle: 'Grant resources: {name}', grantedTitle: 'Granted resources: {name}',
    grantHint: 'Checking an item checks its parent menus; unchecking it unchecks its children.',
    noResources: 'No resources', confirmDelete: 'Delete the role “{name}”?', filter: 'Filter by name or remark',
  },
  resource: {
    addTop: 'New top menu', addChild: 'Add child', type: 'Type', menu: 'Menu', permission: 'Permission', editTitle: 'Edit resource',
    addTitle: 'New resource', code: 'Code', weight: 'Weight', routeName: 'Route name', icon: 'Icon', menuCode: 'Menu code',
    permissionCode: 'Permission code, e.g. machine:file:add', routeNameHint: 'e.g. MachineList', iconHint: 'Element Plus icon name, e.g. Monitor',
    nameRequired: 'Enter a name', codeRequired: 'Enter a code', missing: 'The resource does not exist',
    confirmDelete: 'Delete the resource “{name}”?', filter: 'Filter by name',
  },
}
