// Lint of the browser console: the recommended JavaScript and Vue rules.
import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'

export default [
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.browser } },
    rules: {
      // Page components are named after their page (Login, Layout, Home).
      'vue/multi-word-component-names': 'off',
      // Layout is the formatter's business, not the linter's.
      'vue/max-attributes-per-line': 'off',
      'vue/singleline-html-element-content-newline': 'off',
      'vue/multiline-html-element-content-newline': 'off',
      'vue/html-self-closing': 'off',
      'vue/html-closing-bracket-newline': 'off',
      'vue/html-indent': 'off',
      'vue/first-attribute-linebreak': 'off',
      'vue/attributes-order': 'off',
    },
  },
  { files: ['e2e/**', 'build/**', '*.config.js', 'src/**/*.test.js'], languageOptions: { globals: { ...globals.node } } },
  // Playwright reads a fixture's dependencies from its first parameter, an empty pattern when there are none.
  { files: ['e2e/**'], rules: { 'no-empty-pattern': 'off' } },
]
