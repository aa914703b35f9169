// A paged list of one route: page number, size, total and rows, reloaded on demand.
import { reactive, ref } from 'vue'

// fetchPage(params) asks the route of the list for one page (a function of
// the feature's module in api/); filters, when given, gives more query
// parameters for each load.
export function usePaged(fetchPage, pageSize = 10, filters = null) {
  const page = reactive({ pageNum: 1, pageSize, total: 0 })
  const list = ref([])
  const loading = ref(false)
  async function load() {
    loading.value = true
    try {
      const data = await fetchPage({ ...(filters ? filters() : {}), pageNum: page.pageNum, pageSize: page.pageSize })
      list.value = (data && data.list) || []
      page.total = (data && data.total) || 0
    } catch {
      list.value = []
    } finally {
      loading.value = false
    }
  }
  return { page, list, loading, load }
}

/** Formats an RFC 3339 time of the API as local "YYYY-MM-DD HH:mm:ss". */
export function fmtTime(t) {
  if (!t) return ''
  const d = new Date(t)
  if (Number.isNaN(d.getTime())) return String(t)
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
}
