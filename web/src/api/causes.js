// Why a machine could not be reached, as the server tells it in the failure
// envelope's data ({"cause": ...}), in the operator's words.
import { t } from '../i18n/index.js'

const keys = {
  'authentication failed': 'cause.authentication',
  'connection refused': 'cause.refused',
  'timed out': 'cause.timedOut',
  'name not resolved': 'cause.unresolved',
  'host key changed': 'cause.hostKey',
  'key not usable': 'cause.badKey',
  'connection failed': 'cause.failed',
}

/** The message with its cause appended, when the envelope carries one. */
export function withCause(msg, data) {
  const cause = data && typeof data === 'object' ? data.cause : ''
  if (!cause) return msg
  return t('cause.with', { msg, cause: keys[cause] ? t(keys[cause]) : cause })
}
