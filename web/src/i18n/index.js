// The console's languages: Chinese (the default) and English. The choice is
// kept in the browser; the server's own messages are shown as they come.
import { createI18n } from 'vue-i18n'
import zhCN from './zh-CN.js'
import en from './en.js'

const KEY = 'korvane-locale'
export const locales = { 'zh-CN': '中文', en: 'English' }

function saved() {
  try {
    const l = localStorage.getItem(KEY)
    return l && l in locales ? l : 'zh-CN'
  } catch {
    return 'zh-CN'
  }
}

export const i18n = createI18n({
  legacy: false,
  locale: saved(),
  fallbackLocale: 'zh-CN',
  messages: { 'zh-CN': zhCN, en },
})

/** Switches the language of every page. */
export function setLocale(locale) {
  i18n.global.locale.value = locale
  localStorage.setItem(KEY, locale)
  showLocale()
}

/** Puts the current language on the document: its lang and its title. */
export function showLocale() {
  document.documentElement.lang = i18n.global.locale.value
  document.title = i18n.global.t('app.title')
}

/** A text in the current language, for code outside components. */
export const t = (...args) => i18n.global.t(...args)

/**
 * The label of a menu of the sign-in answer: its stored name, or in another
 * language the translation of its code when there is one.
 */
export function menuLabel(menu) {
  const key = 'menu.' + menu.code
  return i18n.global.locale.value !== 'zh-CN' && i18n.global.te(key) ? t(key) : menu.name
}
