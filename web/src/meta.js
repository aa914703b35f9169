/** The settings object that a resource keeps in its meta text. */
export function parseMeta(meta) {
  if (!meta) return {}
  if (typeof meta === 'object') return meta
  try {
    return JSON.parse(meta) || {}
  } catch {
    return {}
  }
}
