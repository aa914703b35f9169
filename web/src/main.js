import { createApp } from 'vue'
import App from './App.vue'
import router from './router.js'
import { i18n, showLocale } from './i18n/index.js'
import { ApiError } from './api/http.js'
import './theme.js'
import 'element-plus/theme-chalk/dark/css-vars.css'
import './style.css'

const app = createApp(App).use(router).use(i18n)
// A refused API call has been shown to the operator where it happened (a
// message, or the sign-in page); it ends the action and nothing else.
app.config.errorHandler = (err) => {
  if (!(err instanceof ApiError)) console.error(err)
}
window.addEventListener('unhandledrejection', (e) => {
  if (e.reason instanceof ApiError) e.preventDefault()
})
showLocale()
app.mount('#app')
