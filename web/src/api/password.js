// Form rules of a new password, as the server checks it.
import { t } from '../i18n/index.js'

export const MIN_PASSWORD = 8

export const passwordRules = [
  { required: true, message: () => t('password.required'), trigger: 'blur' },
  { min: MIN_PASSWORD, message: () => t('password.min', { n: MIN_PASSWORD }), trigger: 'blur' },
]
