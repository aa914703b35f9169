// Light or dark: the system's setting until the operator picks one with the
// toggle (kept in the browser). The class "dark" on <html> switches Element
// Plus to its dark theme; pages with their own colours follow `theme.dark`.
import { computed, reactive, watchEffect } from 'vue'

const KEY = 'korvane-theme'
const media = window.matchMedia('(prefers-color-scheme: dark)')
const state = reactive({ choice: localStorage.getItem(KEY) || '', system: media.matches })
media.addEventListener('change', (e) => (state.system = e.matches))

const dark = computed(() => (state.choice ? state.choice === 'dark' : state.system))
export const theme = reactive({ dark })

watchEffect(() => document.documentElement.classList.toggle('dark', dark.value))

/** Switches between light and dark and remembers the choice. */
export function toggleTheme() {
  state.choice = dark.value ? 'light' : 'dark'
  localStorage.setItem(KEY, state.choice)
}
