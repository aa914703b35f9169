// Why a machine could not be reached, as the server tells it in the failure
// envelope's data ({"cause": ...}), in the operator's words.
const texts = {
  'authentication failed': '认证失败：用户名、密码或密钥不被接受',
  'connection refused': '连接被拒绝：端口未开放',
  'timed out': '连接超时',
  'name not resolved': '无法解析主机名',
  'host key changed': '主机密钥已变更',
  'key not usable': '私钥无法读取：格式不对或口令错误',
  'connection failed': '连接失败',
}

/** The message with its cause appended, when the envelope carries one. */
export function withCause(msg, data) {
  const cause = data && typeof data === 'object' ? data.cause : ''
  if (!cause) return msg
  return `${msg}（${texts[cause] || cause}）`
}
