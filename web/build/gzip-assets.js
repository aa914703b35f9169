// Writes a gzip twin (name.gz) beside every text asset of the build, so the
// server can send the compressed file to browsers that accept gzip.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync, constants } from 'node:zlib'

const compressible = /\.(js|mjs|css|html|svg|json|txt|map|wasm|ttf)$/

function walk(dir, out) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) walk(p, out)
    else out.push(p)
  }
  return out
}

export function gzipAssets() {
  let outDir = 'dist'
  return {
    name: 'korvane-gzip-assets',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir
    },
    closeBundle() {
      for (const file of walk(outDir, [])) {
        if (!compressible.test(file)) continue
        const raw = readFileSync(file)
        const gz = gzipSync(raw, { level: constants.Z_BEST_COMPRESSION })
        if (gz.length < raw.length) writeFileSync(file + '.gz', gz)
      }
    },
  }
}
