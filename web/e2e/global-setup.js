// Starts one console server for the browser tests: a fresh schema in the test
// MariaDB with the tables and the seed (administrator with a random password),
// a managed database with a small table, a configuration that serves web/dist
// at /, and the server binary. Everything is removed again at the end.
import { spawn, execFileSync } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { createWriteStream, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { env, sql } from './support.js'
import { outDir } from '../playwright.config.js'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '..', '..')

function mysql(statement, schema = '') {
  execFileSync(
    'mariadb',
    ['--no-defaults', '-h127.0.0.1', `-P${env('KORVANE_TEST_MYSQL_PORT')}`, `-u${env('KORVANE_TEST_MYSQL_USER')}`, ...(schema ? [schema] : [])],
    { input: statement, env: { ...process.env, MYSQL_PWD: env('KORVANE_TEST_MYSQL_PASSWORD') }, timeout: 60_000 },
  )
}

export default async function globalSetup() {
  const bin = process.env.KORVANE_BIN || join(root, 'build', 'debug', 'korvane')
  // The tables come from the binary (-schema), the seed from the checkout it was built from.
  const dbDir = process.env.KORVANE_DB_DIR || join(root, 'db')
  if (!existsSync(bin)) throw new Error(`server binary ${bin} is missing; build it first`)
  if (!existsSync(join(root, 'web', 'dist', 'index.html'))) throw new Error('web/dist is missing; run scripts/web_build.sh')
  mkdirSync(outDir, { recursive: true })
  process.env.KORVANE_WEB_TEST_OUT = outDir

  const tag = `${process.pid}_${Date.now().toString(36)}`
  const schema = `korvane_web_${tag}`
  const managed = `korvane_web_managed_${tag}`
  const password = randomBytes(9).toString('base64url')
  const digest = createHash('md5').update(password).digest('hex')

  mysql(`CREATE DATABASE ${schema} CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci`)
  mysql(execFileSync(bin, ['-schema'], { encoding: 'utf8', timeout: 60_000 }), schema)
  mysql(`SET @admin_password_digest = '${digest}';\n` + readFileSync(join(dbDir, 'seed.sql'), 'utf8'), schema)
  mysql(
    `CREATE DATABASE ${managed} CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
     CREATE TABLE ${managed}.web_items (id INT PRIMARY KEY COMMENT '编号', name VARCHAR(64) NOT NULL COMMENT '名称', qty INT NOT NULL);
     INSERT INTO ${managed}.web_items VALUES (1, 'alpha', 10), (2, 'beta', 20), (3, 'gamma', 30);`,
  )
  process.env.KORVANE_WEB_SCHEMA = schema
  process.env.KORVANE_WEB_MANAGED_SCHEMA = managed
  sql(
    `INSERT INTO t_db (create_time, creator, update_time, modifier, name, type, host, port, network, username, password, \`database\`)
     VALUES (NOW(6), 'admin', NOW(6), 'admin', 'web测试库', 'mysql', '127.0.0.1', ${env('KORVANE_TEST_MYSQL_PORT')}, 'tcp',
             '${env('KORVANE_TEST_MYSQL_USER')}', '${env('KORVANE_TEST_MYSQL_PASSWORD')}', '${managed}')`,
  )

  const work = mkdtempSync(join(tmpdir(), 'korvane-web-'))
  const config = join(work, 'config.yml')
  const jwtKey = randomBytes(32).toString('hex')
  const secretKey = randomBytes(32).toString('hex')
  // Port 0 at the first start; a restart asks for the port the page already uses.
  const writeConfig = (port) =>
    writeFileSync(
      config,
      `app:
  name: korvane
  version: web-test
server:
  port: ${port}
  model: release
  jwt-key: ${jwtKey}
  secret-key: ${secretKey}
  known-hosts: ${join(work, 'known_hosts')}
  shell-dir: ${join(root, 'machine', 'shell')}
  status-sample-interval: 2
  static:
    - relative-path: /
      root: ${join(root, 'web', 'dist')}
mysql:
  host: 127.0.0.1:${env('KORVANE_TEST_MYSQL_PORT')}
  username: ${env('KORVANE_TEST_MYSQL_USER')}
  password: ${env('KORVANE_TEST_MYSQL_PASSWORD')}
  db-name: ${schema}
  config: charset=utf8mb4&loc=Local&parseTime=true
  max-idle-conns: 5
  max-open-conns: 20
`,
      { mode: 0o600 },
    )
  const log = createWriteStream(join(outDir, 'server.log'))
  let server = await launch(bin, config, writeConfig, 0, log)
  const port = server.port
  process.env.KORVANE_WEB_BASE = `http://127.0.0.1:${port}`
  process.env.KORVANE_WEB_ADMIN_PASSWORD = password

  // A test restarts the server (same port, same keys and schema) by a POST
  // to this local address: what lives only in the server's memory is gone.
  let restarting = Promise.resolve()
  const control = createServer((req, res) => {
    if (req.method !== 'POST' || req.url !== '/restart') return res.writeHead(404).end()
    restarting = restarting
      .then(async () => {
        await server.stop()
        server = await launch(bin, config, writeConfig, port, log)
        res.writeHead(204).end()
      })
      .catch((e) => res.writeHead(500).end(String(e)))
  })
  await new Promise((r) => control.listen(0, '127.0.0.1', r))
  process.env.KORVANE_WEB_CONTROL = `http://127.0.0.1:${control.address().port}`

  return async () => {
    await new Promise((r) => control.close(r))
    await restarting
    await server.stop()
    log.end()
    mysql(`DROP DATABASE IF EXISTS ${schema}; DROP DATABASE IF EXISTS ${managed};`)
    rmSync(work, { recursive: true, force: true })
  }
}

/**
 * Starts the server on `port` (0: one of the system's choice) and waits until
 * it is ready. A fixed port still held by the system (a socket of the
 * previous run closing) is asked for again a few times.
 */
async function launch(bin, config, writeConfig, port, log) {
  writeConfig(port)
  for (let attempt = 1; ; attempt++) {
    try {
      return await spawnServer(bin, config, log)
    } catch (e) {
      if (port === 0 || attempt === 20 || !/Address already in use/i.test(e.logged || '')) throw e
      await new Promise((r) => setTimeout(r, 250))
    }
  }
}

function spawnServer(bin, config, log) {
  // The server runs in the console's directory: it reads machine/shell/ from there.
  const server = spawn(bin, ['-e', config], { cwd: root, stdio: ['ignore', 'pipe', 'pipe'] })
  server.stdout.pipe(log, { end: false })
  server.stderr.pipe(log, { end: false })
  let exited = null
  const gone = new Promise((r) => server.once('exit', (code, signal) => r((exited = signal || code))))
  async function stop() {
    if (exited !== null) return
    server.kill('SIGTERM')
    const t = setTimeout(() => server.kill('SIGKILL'), 15_000)
    await gone
    clearTimeout(t)
  }
  // The console names its port in its start-up line (a fixed port before it
  // is bound): it is ready once /readyz answers.
  let logged = ''
  const failed = (why) => Object.assign(new Error(`${why}; see ${join(outDir, 'server.log')}`), { logged })
  const collect = (chunk) => (logged += chunk)
  server.stderr.on('data', collect)
  return (async () => {
    const deadline = Date.now() + 60_000
    let port = null
    for (;;) {
      if (exited !== null) throw failed(`console server exited (${exited})`)
      if (Date.now() > deadline) {
        server.kill('SIGKILL')
        throw failed('console server was not ready within 60 s')
      }
      const m = port === null && /Listening and serving HTTP on :(\d+)\n/.exec(logged)
      if (m) port = Number(m[1])
      if (port !== null && (await fetch(`http://127.0.0.1:${port}/readyz`).then((r) => r.ok, () => false))) {
        server.stderr.off('data', collect)
        return { port, stop }
      }
      await new Promise((r) => setTimeout(r, 100))
    }
  })()
}
