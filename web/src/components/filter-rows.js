/**
 * The rows (or tree nodes, by their `children`) that `matches(row, word)`
 * accepts for the lower-cased, trimmed keyword; a node whose descendants
 * match stays with just those descendants. An empty keyword keeps all.
 */
export function filterRows(rows, keyword, matches) {
  const word = String(keyword || '').trim().toLowerCase()
  if (!word) return rows
  const keep = (list) =>
    list.flatMap((row) => {
      const children = Array.isArray(row.children) ? keep(row.children) : []
      if (matches(row, word)) return [row]
      return children.length ? [{ ...row, children }] : []
    })
  return keep(rows)
}

/** A `matches` for filterRows: any of the named members contains the word. */
export const byFields = (...fields) => (row, word) => fields.some((f) => String(row[f] ?? '').toLowerCase().includes(word))
