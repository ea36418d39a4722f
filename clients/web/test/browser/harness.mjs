// nginx and headless Chromium for the browser test and the browser benchmark: nginx on free
// loopback ports with its own configuration, pid and logs under a work folder, serving a site
// with the shipped nginx-bake.conf (port `a`) and without it (port `b`, the plain static server
// many deploys start from); Chromium through puppeteer-core. Both are stopped by their process.
import { spawn } from 'node:child_process';
import { promises as fsp } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { webDir } from '../support.mjs';

export const CHROMIUM = '/usr/bin/chromium';
export const NGINX = process.env.PAK_NGINX ?? '/usr/sbin/nginx';

/** A port on 127.0.0.1 that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {net.AddressInfo} */ (s.address());
      s.close(() => resolve(port));
    });
  });
}

/** The page's files copied into `dir` (a folder beside the bakes, never inside one). */
export async function installPage(dir) {
  await fsp.mkdir(dir, { recursive: true });
  for (const name of ['index.html', 'page.js', 'pak-reader.js']) await fsp.copyFile(path.join(webDir, name), path.join(dir, name));
  // The modules of the reader and of the page.
  for (const folder of ['lib', 'page']) await fsp.cp(path.join(webDir, folder), path.join(dir, folder), { recursive: true });
  await fsp.copyFile(path.join(webDir, 'node_modules', 'fzstd', 'esm', 'index.mjs'), path.join(dir, 'fzstd.js'));
}

/**
 * Starts nginx serving `site` on two ports. Resolves to { a, b, stop, prefix }: `a` and `b` are
 * base URLs ending in "/"; `stop` ends the process by its pid.
 * `workerConnections` is nginx's limit of connections, its two listening sockets included (a
 * server that takes few connections drops the ones past it).
 * @param {string} site @param {string} prefix @param {{ workerConnections?: number }} [opts]
 */
export async function startNginx(site, prefix, { workerConnections = 512 } = {}) {
  await fsp.mkdir(path.join(prefix, 'tmp'), { recursive: true });
  // A taken port shows as nginx exiting at once; try again with others.
  for (let attempt = 0; attempt < 3; attempt++) {
    const [pa, pb] = [await freePort(), await freePort()];
    const conf = path.join(prefix, 'nginx.conf');
    await fsp.writeFile(conf, `daemon off;
master_process off;
worker_processes 1;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log warn;
events { worker_connections ${workerConnections}; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log ${prefix}/access.log;
  client_body_temp_path ${prefix}/tmp/client_body;
  proxy_temp_path ${prefix}/tmp/proxy;
  fastcgi_temp_path ${prefix}/tmp/fastcgi;
  uwsgi_temp_path ${prefix}/tmp/uwsgi;
  scgi_temp_path ${prefix}/tmp/scgi;
  server {
    listen 127.0.0.1:${pa};
    root ${site};
    include ${path.join(webDir, 'nginx-bake.conf')};
  }
  server {
    listen 127.0.0.1:${pb};
    root ${site};
  }
}
`);
    const child = spawn(NGINX, ['-c', conf, '-p', `${prefix}/`, '-e', `${prefix}/error.log`], { stdio: ['ignore', 'inherit', 'inherit'] });
    const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code ?? -1)));
    const stop = async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    };
    // Whatever ends this process, nginx goes with it.
    process.once('exit', () => child.exitCode === null && child.kill('SIGKILL'));
    // Up to 5 s for the first answer.
    for (let i = 0; i < 50; i++) {
      const early = await Promise.race([exited, new Promise((r) => setTimeout(() => r(undefined), 100))]);
      if (early !== undefined) break;
      try {
        const res = await fetch(`http://127.0.0.1:${pb}/`);
        await res.arrayBuffer();
        return { a: `http://127.0.0.1:${pa}/`, b: `http://127.0.0.1:${pb}/`, stop, prefix };
      } catch {
        // not listening yet
      }
    }
    await stop();
  }
  throw new Error(`nginx did not start; see ${prefix}/error.log`);
}

/**
 * Headless Chromium with its own profile (and HTTP cache) under `profile`. `watchNetwork: false`
 * leaves the DevTools network events off: puppeteer otherwise receives several events per request,
 * which halved the request rate of a page here (a measurement should not pay for them).
 * `protocolTimeoutMs` bounds each call into the page (a benchmark's full check of a large bake
 * takes longer than the tests' 300 s).
 * @param {string} profile @param {{ watchNetwork?: boolean, protocolTimeoutMs?: number }} [opts]
 */
export function launchChromium(profile, { watchNetwork = true, protocolTimeoutMs = 300_000 } = {}) {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    networkEnabled: watchNetwork,
    timeout: 60_000,
    protocolTimeout: protocolTimeoutMs,
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--window-size=1200,1000'],
  });
}
