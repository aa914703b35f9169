import { ElMessageBox } from 'element-plus'
import 'element-plus/es/components/message-box/style/css'

/** Asks the operator to confirm; resolves true when confirmed. */
export function confirm(text, title = '确认') {
  return ElMessageBox.confirm(text, title, { type: 'warning', confirmButtonText: '确定', cancelButtonText: '取消' })
    .then(() => true)
    .catch(() => false)
}
