import { ElMessageBox } from 'element-plus'
import 'element-plus/es/components/message-box/style/css'
import { t } from '../i18n/index.js'

/** Asks the operator to confirm; resolves true when confirmed. */
export function confirm(text, title = t('common.confirm')) {
  return ElMessageBox.confirm(text, title, { type: 'warning', confirmButtonText: t('common.ok'), cancelButtonText: t('common.cancel') })
    .then(() => true)
    .catch(() => false)
}
