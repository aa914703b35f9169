// Form rules of a new password, as the server checks it.
export const MIN_PASSWORD = 8

export const passwordRules = [
  { required: true, message: '请输入密码', trigger: 'blur' },
  { min: MIN_PASSWORD, message: `密码长度不能少于${MIN_PASSWORD}位`, trigger: 'blur' },
]
