// Routes of databases and their queries.
import { apiUrl, del, get, post } from './http.js'

export const listDbs = (params) => get('/dbs', params)
export const saveDbForm = (form) => post('/dbs', form)
export const deleteDb = (id) => del(`/dbs/${id}`)
export const tableMetadata = (id) => get(`/dbs/${id}/t-metadata`)
export const columnMetadata = (id, tableName) => get(`/dbs/${id}/c-metadata`, { tableName })
export const hintTables = (id) => get(`/dbs/${id}/hint-tables`)
export const lastSql = (id) => get(`/dbs/${id}/sql`)
export const saveLastSql = (id, sql) => post(`/dbs/${id}/sql`, { sql, type: 1 })
export const runQuery = (id, sql, maxRows, queryId) => post(`/dbs/${id}/query`, { sql, maxRows, queryId }, { quiet: true })
export const cancelQuery = (id, queryId) => post(`/dbs/${id}/query/${queryId}/cancel`, {}, { quiet: true })
export const queryHistory = (id) => get(`/dbs/${id}/query-history`)
export const savedQueries = (id) => get(`/dbs/${id}/saved-queries`)
export const saveQuery = (id, name, sql) => post(`/dbs/${id}/saved-queries`, { name, sql })
export const deleteSavedQuery = (id, queryId) => del(`/dbs/${id}/saved-queries/${queryId}`)
// A link the browser follows itself (a download), so the token goes in the query.
export const exportUrl = (id, params) => apiUrl(`/dbs/${id}/export`, params)
