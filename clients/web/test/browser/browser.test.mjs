// The page in headless Chromium, served by nginx beside a schema-2 bake: content types, the
// page's self-check against the schema-1 listing of the same world, a lookup with a screenshot,
// an unreachable bake, and the decoding speed of a million-entry catalog.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { promises as fsp, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { fileKey } from '../../pak-reader.js';
import { fixtures, sealCatalog, truthFromV1, u32le, webDir } from '../support.mjs';

const CHROMIUM = '/usr/bin/chromium';
const NGINX = process.env.PAK_NGINX ?? '/usr/sbin/nginx';
const fx = fixtures();
const truth = truthFromV1(fx.v1);
const work = path.join(fx.work, 'browser');
const site = path.join(work, 'site');
const MILLION = 1_000_000;

/** A port on 127.0.0.1 that was free a moment ago. */
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {net.AddressInfo} */ (s.address());
      s.close(() => resolve(port));
    });
  });
}

/** A catalog of `count` entries with ascending random ids, sizes and digests; ids are returned. */
function millionCatalog(count) {
  const rnd = randomBytes(count * 20);
  const body = new Uint8Array(16 + count * 24);
  body.set([0x51, 0x46, 0x4e, 0x53, 1, 0, 0, 0, ...u32le(count), 0, 0, 0, 0]);
  const ids = new Uint32Array(count);
  let p = 16;
  let id = 0;
  for (let i = 0; i < count; i++) {
    const delta = 1 + (rnd[20 * i] & 0x3f);
    id += delta;
    ids[i] = id;
    body[p++] = delta;
    body.set(rnd.subarray(20 * i + 1, 20 * i + 17), p);
    p += 16;
    let size = rnd[20 * i + 17] | (rnd[20 * i + 18] << 8) | ((rnd[20 * i + 19] & 0x0f) << 16);
    while (size >= 0x80) {
      body[p++] = (size & 0x7f) | 0x80;
      size >>>= 7;
    }
    body[p++] = size;
  }
  return { bytes: sealCatalog(body.subarray(0, p)), ids };
}

let nginx = null;
let browser = null;
let baseUrl = '';

before(async () => {
  // The site: the bake linked in, the page, the module and the zstd decoder copied beside it.
  await fsp.rm(work, { recursive: true, force: true });
  await fsp.mkdir(path.join(site, 'bench'), { recursive: true });
  for (const name of ['manifest.json', 'manifest', 'shards', 'boot.qfa']) await fsp.symlink(path.join(fx.v2, name), path.join(site, name));
  await fsp.symlink(fx.v1, path.join(site, 'v1'));
  for (const name of ['index.html', 'page.js', 'pak-reader.js']) await fsp.copyFile(path.join(webDir, name), path.join(site, name));
  await fsp.copyFile(path.join(webDir, 'node_modules', 'fzstd', 'esm', 'index.mjs'), path.join(site, 'fzstd.js'));
  const big = millionCatalog(MILLION);
  await fsp.writeFile(path.join(site, 'bench', 'million.bin'), big.bytes);
  millionIds = big.ids;

  const prefix = path.join(work, 'nginx');
  await fsp.mkdir(path.join(prefix, 'tmp'), { recursive: true });
  // A taken port shows as nginx exiting at once; try again with another.
  for (let attempt = 0; attempt < 3 && !nginx; attempt++) {
    const port = await freePort();
    const conf = path.join(prefix, 'nginx.conf');
    await fsp.writeFile(conf, `daemon off;
master_process off;
worker_processes 1;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log warn;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  types { application/octet-stream qfa; }
  default_type application/octet-stream;
  access_log ${prefix}/access.log;
  client_body_temp_path ${prefix}/tmp/client_body;
  proxy_temp_path ${prefix}/tmp/proxy;
  fastcgi_temp_path ${prefix}/tmp/fastcgi;
  uwsgi_temp_path ${prefix}/tmp/uwsgi;
  scgi_temp_path ${prefix}/tmp/scgi;
  server {
    listen 127.0.0.1:${port};
    root ${site};
  }
}
`);
    const child = spawn(NGINX, ['-c', conf, '-p', `${prefix}/`, '-e', `${prefix}/error.log`], { stdio: ['ignore', 'inherit', 'inherit'] });
    const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    // Up to 5 s for the first answer.
    for (let i = 0; i < 50; i++) {
      const early = await Promise.race([exited, new Promise((r) => setTimeout(() => r(undefined), 100))]);
      if (early !== undefined) break;
      try {
        const res = await fetch(`http://127.0.0.1:${port}/manifest.json`);
        if (res.ok) {
          nginx = child;
          baseUrl = `http://127.0.0.1:${port}/`;
          break;
        }
      } catch {
        // not listening yet
      }
    }
    if (!nginx) child.kill('SIGKILL');
  }
  // Whatever ends this process, nginx goes with it.
  process.once('exit', () => nginx?.exitCode === null && nginx.kill('SIGKILL'));
  assert.ok(nginx, `nginx did not start; see ${prefix}/error.log`);

  const profile = path.join(work, 'chromium-profile');
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    timeout: 60_000,
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--window-size=1200,1000'],
  });
});

let millionIds = new Uint32Array(0);

after(async () => {
  await browser?.close().catch(() => {});
  if (nginx && nginx.exitCode === null) {
    const gone = new Promise((resolve) => nginx.once('exit', resolve));
    nginx.kill('SIGTERM');
    await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
    if (nginx.exitCode === null) nginx.kill('SIGKILL');
  }
});

/** A new page whose console errors and uncaught exceptions are collected. */
async function newPage() {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1000 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  return { page, problems };
}

test('nginx serves the page, module and bake with the right content types', async () => {
  const f = truth.byNs.get('eor/portal')[0];
  const cases = [
    ['index.html', 'text/html'],
    ['page.js', 'application/javascript'],
    ['pak-reader.js', 'application/javascript'],
    ['fzstd.js', 'application/javascript'],
    ['manifest.json', 'application/json'],
    ['manifest/eor-portal.bin', 'application/octet-stream'],
    ['boot.qfa', 'application/octet-stream'],
    [`shards/${f.sha256.slice(0, 2)}/${f.sha256.slice(0, 32)}.bin`, 'application/octet-stream'],
    [`shards/eor-portal/0x${f.id.toString(16).toUpperCase().padStart(8, '0')}.bin`, 'application/octet-stream'],
  ];
  for (const [p, type] of cases) {
    const res = await fetch(baseUrl + p);
    assert.equal(res.status, 200, p);
    assert.equal(res.headers.get('content-type')?.split(';')[0], type, p);
    await res.arrayBuffer();
  }
});

test('the page opens the bake, its self-check agrees with the schema-1 listing', async () => {
  const { page, problems } = await newPage();
  await page.goto(baseUrl + 'index.html');
  const opened = await page.evaluate(() => window.pakPage.opened);
  assert.deepEqual(opened, { ok: true });

  // What the page must find, from the schema-1 bake of the same world.
  const catalogs = {};
  for (const [ns, list] of truth.byNs) {
    const text = list.map((f) => `${fileKey(ns, f.id)} ${f.sha256.slice(0, 32)} ${f.size}\n`).join('');
    catalogs[ns] = { count: list.length, totalBytes: list.reduce((s, f) => s + f.size, 0), fingerprint: createHash('sha256').update(text).digest('hex') };
  }
  const boot = Object.fromEntries(truth.covers.map((k) => [k, truth.files.get(k).sha256]));
  const sample = [...truth.byNs.values()].flatMap((list) => [0, 1, list.length >> 1, list.length - 1].map((i) => list[i]))
    .map((f) => ({ namespace: f.ns, fileId: f.id, sha256: f.sha256 }));
  const result = await page.evaluate((expected) => window.pakPage.selfCheck(expected), { catalogs, boot, sample });
  assert.deepEqual(result.mismatches, []);
  assert.equal(result.ok, true);
  assert.deepEqual(result.checked, { catalogs: truth.byNs.size, entries: truth.files.size, bootEntries: truth.covers.length, files: 2 * sample.length });
  assert.deepEqual(result.catalogs, catalogs);

  // What a person sees: the manifest, every namespace with its count, the boot pack table.
  const shown = await page.evaluate(() => ({
    manifest: document.getElementById('manifest-fields').innerText,
    namespaces: [...document.querySelectorAll('#namespace-rows tr')].map((r) => [r.cells[0].innerText, r.cells[1].innerText]),
    bootRows: document.querySelectorAll('#boot-rows tr').length,
    summary: document.getElementById('selfcheck-summary').innerText,
  }));
  assert.match(shown.manifest, /Schema\s+2/);
  assert.match(shown.manifest, new RegExp(`Generated at\\s+${truth.doc.generated_at.slice(0, 4)}-`));
  assert.deepEqual(shown.namespaces, [...truth.byNs].map(([ns, list]) => [ns, list.length.toLocaleString('en-US')]).sort());
  assert.equal(shown.bootRows, truth.covers.length);
  assert.match(shown.summary, /^All consistent: /);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a lookup shows size, content address, URLs and the first bytes (screenshot)', async () => {
  const { page, problems } = await newPage();
  await page.goto(baseUrl + 'index.html');
  assert.deepEqual(await page.evaluate(() => window.pakPage.opened), { ok: true });
  const f = truth.files.get('eor/portal:0x0E000002') ?? truth.byNs.get('eor/portal')[0];
  const bytes = truth.shardBytes(fileKey(f.ns, f.id));
  await page.select('#lookup-ns', f.ns);
  await page.type('#lookup-id', `0x${f.id.toString(16).toUpperCase().padStart(8, '0')}`);
  await page.click('#lookup-form button');
  await page.waitForSelector('#lookup-hex', { timeout: 10_000 });
  const shown = await page.evaluate(() => ({
    digest: document.getElementById('lookup-digest').innerText,
    text: document.getElementById('lookup-result').innerText,
    hex: document.getElementById('lookup-hex').innerText,
    download: document.getElementById('lookup-download').getAttribute('download'),
  }));
  assert.equal(shown.digest, f.sha256.slice(0, 32));
  assert.match(shown.text, new RegExp(`${f.size.toLocaleString('en-US')} B`));
  assert.ok(shown.text.includes(`${baseUrl}shards/${f.sha256.slice(0, 2)}/${f.sha256.slice(0, 32)}.bin`), shown.text);
  const firstLine = `00000000  ${[...bytes.subarray(0, Math.min(16, bytes.length))].map((b) => b.toString(16).padStart(2, '0')).join(' ')}`;
  assert.ok(shown.hex.startsWith(firstLine), `${shown.hex.split('\n')[0]} vs ${firstLine}`);
  assert.equal(shown.download, `${f.ns.replaceAll('/', '-')}-0x${f.id.toString(16).toUpperCase().padStart(8, '0')}.bin`);

  await page.evaluate(() => document.getElementById('lookup-section').scrollIntoView());
  const png = path.join(work, 'lookup.png');
  await page.screenshot({ path: png });
  const head = readFileSync(png).subarray(0, 8);
  assert.deepEqual([...head], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  // A file that is absent shows the reader's message in place of the result.
  await page.$eval('#lookup-id', (e) => { e.value = '0x7FFFFFFF'; });
  await page.click('#lookup-form button');
  await page.waitForFunction(() => document.querySelector('#lookup-result .error'), { timeout: 10_000 });
  assert.match(await page.$eval('#lookup-result', (e) => e.innerText), /0x7FFFFFFF is not in the catalog of/);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the page reads a schema-1 bake given by ?base=, its own self-check passes', async () => {
  const { page, problems } = await newPage();
  await page.goto(`${baseUrl}index.html?base=v1/`);
  assert.deepEqual(await page.evaluate(() => window.pakPage.opened), { ok: true });
  const result = await page.evaluate(() => window.pakPage.selfCheck());
  assert.deepEqual(result.mismatches, []);
  // The first, middle and last file of each namespace, each read once (no link tree in schema 1).
  const sampled = [...truth.byNs.values()].reduce((n, list) => n + new Set([0, list.length >> 1, list.length - 1]).size, 0);
  assert.deepEqual(result.checked, { catalogs: truth.byNs.size, entries: truth.files.size, bootEntries: truth.covers.length, files: sampled });
  assert.match(await page.$eval('#manifest-fields', (e) => e.innerText), /Schema\s+1/);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a bake that is not there is reported on the page', async () => {
  const { page } = await newPage();
  await page.goto(`${baseUrl}index.html?base=${encodeURIComponent(`${baseUrl}nowhere/`)}`);
  const opened = await page.evaluate(() => window.pakPage.opened);
  assert.equal(opened.ok, false);
  assert.equal(opened.error, `HTTP 404 Not Found fetching manifest.json from ${baseUrl}nowhere/manifest.json`);
  assert.equal(await page.$eval('#status', (e) => e.className), 'error');
  await page.close();
});

test('decoding speed of a million-entry catalog in the browser', async (t) => {
  const { page, problems } = await newPage();
  await page.goto(baseUrl + 'index.html');
  await page.evaluate(() => window.pakPage.opened);
  const r = await page.evaluate(async (url, runs) => {
    const m = await import(new URL('pak-reader.js', location.href).href);
    const t0 = performance.now();
    const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
    const fetchMs = performance.now() - t0;
    const decodeMs = [];
    let cat = null;
    for (let i = 0; i < runs; i++) {
      const s = performance.now();
      cat = m.decodeCatalog(bytes, { namespace: 'bench', url });
      decodeMs.push(performance.now() - s);
    }
    return { bytes: bytes.length, fetchMs, decodeMs, count: cat.length, last: cat.ids[cat.length - 1], mid: cat.ids[cat.length >> 1], midIndex: cat.indexOf(cat.ids[cat.length >> 1]) };
  }, `${baseUrl}bench/million.bin`, 7);
  // The decoded ids are the generated ones, so the timing is of a real decode.
  assert.equal(r.count, MILLION);
  assert.equal(r.last, millionIds[MILLION - 1]);
  assert.equal(r.mid, millionIds[MILLION >> 1]);
  assert.equal(r.midIndex, MILLION >> 1);
  const sorted = [...r.decodeMs].sort((a, b) => a - b);
  const median = sorted[sorted.length >> 1];
  const report = {
    entries: r.count,
    catalogBytes: r.bytes,
    fetchMs: Math.round(r.fetchMs),
    decodeMs: r.decodeMs.map((x) => Math.round(x * 10) / 10),
    medianEntriesPerSecond: Math.round(r.count / (median / 1000)),
    bestEntriesPerSecond: Math.round(r.count / (sorted[0] / 1000)),
  };
  await fsp.writeFile(path.join(work, 'catalog-speed.json'), JSON.stringify(report, null, 2) + '\n');
  t.diagnostic(`million-entry catalog: ${JSON.stringify(report)}`);
  console.log(`catalog decoding in Chromium: ${JSON.stringify(report)}`);
  assert.deepEqual(problems, []);
  await page.close();
});
