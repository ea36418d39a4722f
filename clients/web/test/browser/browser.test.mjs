// The reader and the deployment page in headless Chromium, served by nginx with the shipped
// nginx-bake.conf: headers, a healthy bake checked in full and by sample, broken bakes whose
// every part still shows, a missing bake, a CORS refusal, a re-deploy seen on reopen with no
// cache cleared, 2,000 reads at once (Chromium and node), screenshots wide and 375 px narrow, and
// `verify` on a bake whose page is served beside it. The full checks read the small world (a few
// hundred files of the demo world, every kind of file and a boot pack), which shows each fault as
// well as the whole demo world, and so do the generations (the small world and its re-deploy);
// the demo world is read by sample, lookup and the 2,000 reads.
// The decoding speed of a large catalog is measured by bench/browser-bench.mjs.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, promises as fsp, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileKey, namespaceSlug, openBake } from '../../pak-reader.js';
import { contentName, copyBake, deployGeneration, fixtures, forgetGeneration, recordGeneration, truthFromV1, writeCatalog } from '../support.mjs';
import { installPage, launchChromium, startNginx } from './harness.mjs';

const fx = fixtures();
const truth = truthFromV1(fx.v1);
const small = truthFromV1(fx.smallV1);
const work = path.join(fx.work, 'browser');
const site = path.join(work, 'site');
const files = [...truth.files.values()];
const idText = (id) => `0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
const shardRel = (f) => `shards/${f.sha256.slice(0, 2)}/${f.sha256.slice(0, 32)}.bin`;


let server = null;
let browser = null;
// What the broken bake holds: a catalog with a bad CRC, a missing shard, a changed shard (its link
// reads the same wrong bytes), and a catalog entry that disagrees with the boot pack.
const broken = { crcNs: 'eor/portal', missing: null, changed: null, bootMismatch: null };

before(async () => {
  await fsp.rm(work, { recursive: true, force: true });
  await fsp.mkdir(site, { recursive: true });
  // The page beside the bakes, never inside one.
  await installPage(path.join(site, 'reader'));
  await fsp.symlink(fx.v2, path.join(site, 'bake'));
  await fsp.symlink(fx.v1, path.join(site, 'v1'));
  await fsp.symlink(fx.smallV2, path.join(site, 'small'));

  const b = await copyBake(fx.smallV2, path.join(site, 'broken'));
  // Damaged in place, as a bake of the earlier layout: the root files' copies kept for
  // generations share their inodes, and the page's checks of generations are tested apart.
  await fsp.rm(path.join(b, 'generations.json'), { force: true });
  await fsp.rm(path.join(b, 'generations'), { recursive: true, force: true });
  const cat = path.join(b, 'manifest', 'eor-portal.bin');
  const bytes = await fsp.readFile(cat);
  bytes[40] ^= 1;
  await fsp.writeFile(cat, bytes);
  const covered = new Set(small.covers);
  const cell = small.byNs.get('eor/cell');
  broken.missing = cell.find((f) => !covered.has(fileKey(f.ns, f.id)));
  broken.bootMismatch = cell.find((f) => covered.has(fileKey(f.ns, f.id)) && f !== broken.missing);
  await fsp.rm(path.join(b, shardRel(broken.missing)));
  broken.changed = small.byNs.get('eor/local').find((f) => !covered.has(fileKey(f.ns, f.id)) && f.size > 0);
  const changed = path.join(b, shardRel(broken.changed));
  const shard = await fsp.readFile(changed);
  shard[0] ^= 0xff;
  await fsp.writeFile(changed, shard);
  const entries = cell.map((f) => ({ id: f.id, size: f.size, digest: Buffer.from(f.sha256.slice(0, 32), 'hex') }));
  entries[cell.indexOf(broken.bootMismatch)].digest = Buffer.alloc(16, 0xab);
  await fsp.writeFile(path.join(b, 'manifest', 'eor-cell.bin'), writeCatalog(entries));

  const badboot = await copyBake(fx.smallV2, path.join(site, 'badboot'));
  await fsp.writeFile(path.join(badboot, 'boot.qfa'), readFileSync(path.join(fx.v2next, 'boot.qfa')));


  server = await startNginx(site, path.join(work, 'nginx'));
  browser = await launchChromium(path.join(work, 'chromium-profile'));
});

after(async () => {
  await browser?.close().catch(() => {});
  await server?.stop();
});

/** A new page whose console errors and uncaught exceptions are collected. */
async function newPage(width = 1200) {
  const page = await browser.newPage();
  await page.setViewport({ width, height: 1000 });
  // Downloads (the report) land in the work folder, not the user's.
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: path.join(work, 'downloads') });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource|CORS policy/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  return { page, problems };
}

/** Screenshots of the page as it stands, wide and 375 px narrow; the narrow one must not scroll sideways. */
async function screenshots(page, name) {
  await page.setViewport({ width: 1200, height: 1000 });
  await page.screenshot({ path: path.join(work, `${name}-wide.png`), fullPage: true });
  await page.setViewport({ width: 375, height: 800 });
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 375, `${name}: the page is ${width} px wide in a 375 px window`);
  await page.screenshot({ path: path.join(work, `${name}-narrow.png`), fullPage: true });
  for (const w of ['wide', 'narrow']) assert.deepEqual([...readFileSync(path.join(work, `${name}-${w}.png`)).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
  await page.setViewport({ width: 1200, height: 1000 });
}

const health = (page) => page.evaluate(() => ({ state: document.getElementById('health').dataset.state, text: document.getElementById('health-text').innerText }));
const codes = (findings) => [...new Set(findings.map((f) => f.code))].sort();

test('nginx with the shipped configuration: content types and cache headers', async () => {
  const f = truth.byNs.get('eor/portal')[0];
  const cases = [
    ['reader/index.html', 'text/html', null],
    ['reader/page.js', 'application/javascript', null],
    ['reader/fzstd.js', 'application/javascript', null],
    ['bake/manifest.json', 'application/json', 'no-cache'],
    ['bake/manifest/eor-portal.bin', 'application/octet-stream', 'no-cache'],
    ['bake/boot.qfa', 'application/octet-stream', 'no-cache'],
    [`bake/${shardRel(f)}`, 'application/octet-stream', 'public, max-age=31536000, immutable'],
    [`bake/shards/eor-portal/${idText(f.id)}.bin`, 'application/octet-stream', 'no-store'],
  ];
  for (const [p, type, cacheControl] of cases) {
    const res = await fetch(server.a + p);
    assert.equal(res.status, 200, p);
    assert.equal(res.headers.get('content-type')?.split(';')[0], type, p);
    assert.equal(res.headers.get('cache-control'), cacheControl, p);
    await res.arrayBuffer();
  }
  // A link has no validator that could stay the same when it is re-pointed: no ETag, and an
  // If-Modified-Since of its very time still gets the bytes.
  const link = `${server.a}bake/shards/eor-portal/${idText(f.id)}.bin`;
  const first = await fetch(link);
  assert.equal(first.headers.get('etag'), null);
  await first.arrayBuffer();
  const again = await fetch(link, { headers: { 'if-modified-since': first.headers.get('last-modified') ?? new Date().toUTCString() } });
  assert.equal(again.status, 200);
  await again.arrayBuffer();
});

test('a healthy bake (the small world): loaded, checked by sample (labelled so), then in full; screenshots', async () => {
  const { page, problems } = await newPage();
  await page.goto(`${server.a}reader/index.html?base=../small/`);
  assert.deepEqual(await page.evaluate(() => window.pakPage.opened), { ok: true });
  assert.equal((await health(page)).state, 'unchecked');

  // The sample check, against the schema-1 listing of the same world.
  const catalogs = {};
  for (const [ns, list] of small.byNs) {
    const text = list.map((f) => `${fileKey(ns, f.id)} ${f.sha256.slice(0, 32)} ${f.size}\n`).join('');
    catalogs[ns] = { count: list.length, totalBytes: list.reduce((s, f) => s + f.size, 0), fingerprint: createHash('sha256').update(text).digest('hex') };
  }
  const boot = Object.fromEntries(small.covers.map((k) => [k, small.files.get(k).sha256]));
  const sample = [...small.byNs.values()].flatMap((list) => [0, 1, list.length >> 1, list.length - 1].map((i) => list[i])).map((f) => ({ namespace: f.ns, fileId: f.id, sha256: f.sha256 }));
  const quick = await page.evaluate((expected) => window.pakPage.selfCheck(expected), { catalogs, boot, sample });
  assert.deepEqual(quick.findings, []);
  assert.deepEqual(quick.catalogs, catalogs);
  assert.equal(quick.check.reads, 2 * sample.length);
  assert.equal(quick.check.bootEntries, small.covers.length);
  const afterSample = await health(page);
  assert.equal(afterSample.state, 'partial');
  assert.match(afterSample.text, new RegExp(`^No errors in a sample of ${sample.length} of ${small.files.size.toLocaleString('en-US')} files .*A sample is not a full check\\.$`));

  // The full check: every file by content address and by link; the status region is rewritten
  // at phase changes, not per file.
  await page.evaluate(() => {
    window.statusWrites = 0;
    new MutationObserver(() => window.statusWrites++).observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
  });
  const full = await page.evaluate(() => window.pakPage.fullCheck());
  assert.deepEqual(full.findings, []);
  assert.equal(full.check.checkedEntries, small.files.size);
  assert.equal(full.check.reads, 2 * small.files.size);
  assert.ok((await page.evaluate(() => window.statusWrites)) <= 4);
  const h = await health(page);
  assert.equal(h.state, 'healthy');
  const n = small.files.size.toLocaleString('en-US');
  assert.match(h.text, new RegExp(`^Healthy: checked all ${n} of ${n} files \\(${(2 * small.files.size).toLocaleString('en-US')} reads, ${small.covers.length.toLocaleString('en-US')} boot pack entries\\) in [0-9.]+ s, no errors\\.$`));
  const shown = await page.evaluate(() => ({
    namespaces: [...document.querySelectorAll('#namespace-rows tr')].map((r) => [r.cells[0].innerText, r.cells[1].innerText, r.cells[4].innerText.trim()]),
    bootRows: document.querySelectorAll('#boot-rows tr').length,
    charts: document.querySelectorAll('#charts-section svg rect').length,
    manifest: document.getElementById('manifest-fields').innerText,
  }));
  assert.deepEqual(shown.namespaces, [...small.byNs].map(([ns, list]) => [ns, list.length.toLocaleString('en-US'), `${list.length.toLocaleString('en-US')} / ${list.length.toLocaleString('en-US')}`]).sort());
  assert.equal(shown.bootRows, small.covers.length);
  assert.ok(shown.charts > small.byNs.size);
  assert.match(shown.manifest, /Schema\s+2/);
  const report = await page.evaluate(() => window.pakPage.report());
  assert.deepEqual(report.summary, { errors: 0, warnings: 0, codes: {} });
  await screenshots(page, 'healthy');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a broken bake: every other part shows, the full check finds each fault with verify codes; screenshots', async () => {
  const { page, problems } = await newPage();
  await page.goto(`${server.a}reader/index.html?base=../broken/`);
  assert.deepEqual(await page.evaluate(() => window.pakPage.opened), { ok: true });
  const loaded = await page.evaluate(() => ({
    rows: Object.fromEntries([...document.querySelectorAll('#namespace-rows tr')].map((r) => [r.cells[0].innerText, r.cells[3].className])),
    boot: document.getElementById('boot-summary').className,
    bootRows: document.querySelectorAll('#boot-rows tr').length,
    fullEnabled: !document.getElementById('full-button').disabled,
  }));
  assert.deepEqual(loaded.rows, { 'eor/cell': 'state ok', 'eor/local': 'state ok', 'eor/portal': 'state error' });
  assert.equal(loaded.boot, 'ok');
  assert.equal(loaded.bootRows, small.covers.length);
  assert.ok(loaded.fullEnabled);
  assert.equal((await health(page)).state, 'broken');

  const full = await page.evaluate(() => window.pakPage.fullCheck());
  const report = await page.evaluate(() => window.pakPage.report());
  const at = (code) => report.findings.filter((f) => f.code === code).map((f) => f.path);
  assert.deepEqual(at('bad-catalog-crc'), ['manifest/eor-portal.bin']);
  assert.ok(at('missing-shard').includes(shardRel(broken.missing)), at('missing-shard').join());
  assert.equal(at('boot-pack-mismatch').length, 1);
  assert.match(report.findings.find((f) => f.code === 'boot-pack-mismatch').detail, new RegExp(`boot pack entry ${fileKey(broken.bootMismatch.ns, broken.bootMismatch.id)} .* differs from its catalog entry`));
  // The namespaces whose catalogs load are checked in full despite the broken one.
  const cellAndLocal = small.byNs.get('eor/cell').length + small.byNs.get('eor/local').length;
  assert.equal(full.check.checkedEntries, cellAndLocal);
  assert.deepEqual(at('digest-mismatch'), [shardRel(broken.changed)], 'one finding for a changed shard, not a second for its link');
  assert.deepEqual(codes(report.findings), ['bad-catalog-crc', 'boot-pack-mismatch', 'digest-mismatch', 'missing-shard', 'wrong-link']);
  // verify finds the same errors, code for code and file for file (boot-pack-mismatch is the
  // page's own check).
  const v = spawnSync(process.env.PAK_SLICER, ['verify', '--json', path.join(site, 'broken') + '/'], { encoding: 'utf8' });
  const verifyErrors = v.stdout.trim().split('\n').map((l) => JSON.parse(l)).filter((f) => f.severity === 'error');
  const pageErrors = report.findings.filter((f) => f.severity === 'error' && f.code !== 'boot-pack-mismatch');
  const line = (f) => `${f.code} ${f.path.split(' ')[0]}`;
  assert.deepEqual(pageErrors.map(line).sort(), verifyErrors.map(line).sort(), v.stdout);
  const h = await health(page);
  assert.equal(h.state, 'broken');
  assert.match(h.text, new RegExp(`^${report.summary.errors} errors found\\. Checked ${cellAndLocal.toLocaleString('en-US')} of ${cellAndLocal.toLocaleString('en-US')} files`));
  // The report downloads as JSON.
  await page.click('#report-button');
  const href = await page.$eval('#report-download', (a) => a.href);
  const downloaded = await page.evaluate(async (u) => (await fetch(u)).json(), href);
  assert.deepEqual(downloaded.findings, report.findings);
  const saved = path.join(work, 'downloads', 'bake-report.json');
  for (let i = 0; i < 50 && !existsSync(saved); i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(JSON.parse(readFileSync(saved, 'utf8')).summary, report.summary);
  await screenshots(page, 'broken');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a wrong boot.qfa leaves every catalog and file checked', async () => {
  const { page } = await newPage();
  await page.goto(`${server.a}reader/index.html?base=../badboot/`);
  await page.evaluate(() => window.pakPage.opened);
  const full = await page.evaluate(() => window.pakPage.fullCheck());
  assert.equal(full.check.checkedEntries, small.files.size);
  assert.equal(full.check.reads, 2 * small.files.size);
  const report = await page.evaluate(() => window.pakPage.report());
  assert.ok(['boot-pack-size', 'boot-pack-digest'].includes(report.findings[0]?.code), JSON.stringify(report.findings));
  assert.equal(report.summary.errors, 1);
  assert.equal((await health(page)).state, 'broken');
  await page.close();
});

test('a full check stops when asked and says so', async () => {
  const { page } = await newPage();
  await page.goto(`${server.a}reader/index.html?base=../bake/`);
  await page.evaluate(() => window.pakPage.opened);
  const result = await page.evaluate(async () => {
    const run = window.pakPage.fullCheck();
    await new Promise((r) => setTimeout(r, 300));
    window.pakPage.stop();
    return run;
  });
  assert.equal(result.check.stopped, true);
  assert.ok(result.check.checkedEntries < files.length);
  assert.deepEqual(result.findings, []);
  const h = await health(page);
  assert.equal(h.state, 'partial');
  assert.match(h.text, /stopped before the end/);
  await page.close();
});

test('a missing bake and a bake on an origin that does not allow the page; screenshots', async () => {
  const { page } = await newPage();
  await page.goto(`${server.a}reader/index.html?base=../nowhere/`);
  const opened = await page.evaluate(() => window.pakPage.opened);
  assert.deepEqual(opened, { ok: false, kind: 'http', error: `HTTP 404 Not Found fetching manifest.json from ${server.a}nowhere/manifest.json` });
  const h = await health(page);
  assert.equal(h.state, 'broken');
  assert.equal(h.text, `No bake: ${opened.error}`);
  // The report says so too: it can be downloaded whatever failed.
  assert.equal(await page.$eval('#report-button', (b) => b.disabled), false);
  await page.click('#report-button');
  const href = await page.$eval('#report-download', (a) => a.href);
  const downloaded = await page.evaluate(async (u) => (await fetch(u)).json(), href);
  assert.deepEqual(downloaded.findings.map((f) => [f.code, f.path]), [['bad-manifest', 'manifest.json']]);
  assert.deepEqual(downloaded.summary, { errors: 1, warnings: 0, codes: { 'bad-manifest': 1 } });
  await screenshots(page, 'missing');

  await page.goto(`${server.a}reader/index.html?base=${encodeURIComponent(`${server.b}bake/`)}`);
  const cors = await page.evaluate(() => window.pakPage.opened);
  assert.equal(cors.kind, 'cors');
  assert.match(cors.error, /another origin than this page .* most likely a CORS refusal: its server must send Access-Control-Allow-Origin$/);
  await page.close();
});

test('a re-deploy is seen on reopen, with nothing cleared, on a server that sends no Cache-Control', async () => {
  const dir = await copyBake(fx.v2, path.join(site, 'redeploy'));
  // Files baked long ago: a browser's heuristic would keep them fresh for weeks.
  execFileSync('find', [dir, '-exec', 'touch', '-h', '-d', '2024-01-01T00:00:00Z', '{}', '+']);
  const oldSha = JSON.parse(readFileSync(path.join(fx.v2, 'manifest.json'), 'utf8')).boot_pack.sha256;
  const newSha = JSON.parse(readFileSync(path.join(fx.v2next, 'manifest.json'), 'utf8')).boot_pack.sha256;
  const { page } = await newPage();
  const url = `${server.b}reader/index.html?base=../redeploy/`;
  await page.goto(url);
  assert.deepEqual(await page.evaluate(() => window.pakPage.opened), { ok: true });
  assert.equal(await page.$eval('#boot-sha256', (e) => e.innerText), oldSha);
  const res = await fetch(`${server.b}redeploy/manifest.json`);
  assert.equal(res.headers.get('cache-control'), null);
  await res.arrayBuffer();

  for (const name of ['manifest.json', 'boot.qfa', 'manifest', 'shards']) await fsp.rm(path.join(dir, name), { recursive: true, force: true });
  execFileSync('cp', ['-a', ...['manifest.json', 'boot.qfa', 'manifest', 'shards'].map((n) => path.join(fx.v2next, n)), dir]);
  await page.goto('about:blank');
  await page.goto(url);
  assert.deepEqual(await page.evaluate(() => window.pakPage.opened), { ok: true });
  assert.equal(await page.$eval('#boot-sha256', (e) => e.innerText), newSha);
  const quick = await page.evaluate(() => window.pakPage.selfCheck());
  assert.deepEqual(quick.findings, []);
  await page.close();
});

test('generations in Chromium: a session of generation 1 reads it after generation 2 is published, then meets generation-gone; the page lists and checks them', { timeout: 600_000 }, async () => {
  const dir = await copyBake(fx.smallV2, path.join(site, 'gens'));
  const gen1Files = [...small.files.values()];
  const gen1 = recordGeneration(dir);
  const url = `${server.a}reader/index.html?base=../gens/`;
  // A player's session: opened at generation 1, one catalog read before the deploy; never reloaded.
  const { page: player, problems } = await newPage();
  await player.goto(url);
  assert.deepEqual(await player.evaluate(() => window.pakPage.opened), { ok: true });
  const opened = await player.evaluate(async () => {
    const m = await import(new URL('pak-reader.js', location.href).href);
    window.session = await m.openBake('../gens/');
    await window.session.catalog('eor/portal');
    return window.session.pinned?.number;
  });
  assert.equal(opened, 1);

  const gen2 = deployGeneration(fx.smallV2next, dir);
  assert.equal(gen2.number, 2);
  const keys = gen1Files.map((f) => [f.ns, f.id]);
  const read = await player.evaluate(async (keys) => {
    const s = window.session;
    const hex = async (b) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', b)), (x) => x.toString(16).padStart(2, '0')).join('');
    const catalogs = {};
    for (const ns of s.namespaces) catalogs[ns] = new URL((await s.catalog(ns)).url).pathname;
    const boot = await s.bootPack();
    const shas = await Promise.all(keys.map(async ([ns, id]) => hex((await s.file(ns, id)).bytes)));
    return { catalogs, boot: await hex(boot.bytes), shas, pinned: s.pinned.number };
  }, keys);
  assert.equal(read.pinned, 1);
  assert.deepEqual(read.catalogs, Object.fromEntries(gen1.index.catalogs.map((c) => [c.namespace, `/gens/${c.path}`])));
  assert.equal(read.boot, gen1.index.boot_pack.sha256);
  read.shas.forEach((sha, i) => assert.equal(sha, gen1Files[i].sha256, fileKey(...keys[i])));

  // The page opened now shows generation 2 and lists both; it checks generation 1 in full.
  const { page } = await newPage();
  await page.goto(url);
  assert.deepEqual(await page.evaluate(() => window.pakPage.opened), { ok: true });
  const rows = await page.evaluate(() => window.pakPage.generations());
  assert.deepEqual(rows.map((r) => [r.number, r.state, r.current]), [[2, 'held', true], [1, 'held', false]]);
  assert.equal(rows[1].files, gen1Files.length);
  assert.ok(rows[1].sharedFiles > 0 && rows[1].sharedFiles < gen1Files.length, `generation 1 shares ${rows[1].sharedFiles} of ${gen1Files.length} files`);
  assert.equal(rows[1].sharedBootPack, false);
  assert.equal(await page.$$eval('#generation-rows tr', (trs) => trs.length), 2);
  const checked = await page.evaluate(() => window.pakPage.checkGeneration(1));
  assert.deepEqual(checked.findings, []);
  assert.equal(checked.check.checkedEntries, gen1Files.length);
  assert.equal(checked.check.reads, gen1Files.length, 'an older generation is read by content address only');
  assert.equal((await page.evaluate(() => window.pakPage.report())).generation.number, 1);
  assert.equal((await health(page)).state, 'healthy');

  // The prune forgets generation 1: the session's next read of a file only it held is
  // generation-gone; it moves to the latest and reads on.
  const removed = new Set(forgetGeneration(dir, 1));
  const only1 = gen1Files.find((f) => removed.has(contentName(f.sha256)));
  const gone = await player.evaluate(async ([ns, id]) => {
    const s = window.session;
    const kind = await s.file(ns, id, { fresh: true }).then(() => 'read', (e) => e.kind);
    const latest = await s.latest();
    const cat = await latest.catalog(ns);
    const first = await latest.file(ns, cat.ids[0]);
    return { kind, pinned: s.pinned.number, latest: latest.pinned.number, read: first.size === cat.sizes[0] };
  }, [only1.ns, only1.id]);
  assert.deepEqual(gone, { kind: 'generation-gone', pinned: 1, latest: 2, read: true });
  await page.goto(url);
  assert.deepEqual(await page.evaluate(() => window.pakPage.opened), { ok: true });
  assert.deepEqual((await page.evaluate(() => window.pakPage.generations())).map((r) => [r.number, r.state]), [[2, 'held'], [1, 'gone']]);
  await screenshots(page, 'generations');
  await Promise.all([page.close(), player.close()]);
  assert.deepEqual(problems, []);
});

test('2,000 reads at once, by link and by address, succeed in Chromium and in node against nginx with 8 connections', async (t) => {
  // nginx's worker_connections 8 counts its two listening sockets: six connections for clients,
  // what Chromium opens to one server and what node opens at concurrency 6.
  const few = await startNginx(site, path.join(work, 'nginx-8'), { workerConnections: 8 });
  t.after(() => few.stop());
  const picks = Array.from({ length: 1000 }, (_, i) => files[(i * 7) % files.length]).map((f) => ({ ns: f.ns, id: f.id, sha256: f.sha256 }));
  const { page } = await newPage();
  await page.goto(`${few.a}reader/index.html?base=../bake/`);
  await page.evaluate(() => window.pakPage.opened);
  const inBrowser = await page.evaluate(async (list) => {
    const m = await import(new URL('pak-reader.js', location.href).href);
    const bake = await m.openBake('../bake/');
    const rs = await Promise.allSettled([...list.map((f) => bake.file(f.ns, f.id, { fresh: true })), ...list.map((f) => bake.fileByLink(f.ns, f.id))]);
    const failed = rs.filter((r) => r.status === 'rejected').map((r) => r.reason.message);
    const sizes = rs.map((r) => (r.status === 'fulfilled' ? r.value.bytes.length : -1));
    return { failed: failed.slice(0, 3), failures: failed.length, sizes };
  }, picks);
  assert.equal(inBrowser.failures, 0, inBrowser.failed.join('\n'));
  assert.deepEqual(inBrowser.sizes, [...picks, ...picks].map((f) => truth.files.get(fileKey(f.ns, f.id)).size));
  await page.close();

  const bake = await openBake(`${few.a}bake/`, { concurrency: 6 });
  const rs = await Promise.allSettled([...picks.map((f) => bake.file(f.ns, f.id, { fresh: true })), ...picks.map((f) => bake.fileByLink(f.ns, f.id)), bake.bootPack()]);
  const failed = rs.filter((r) => r.status === 'rejected');
  assert.equal(failed.length, 0, failed.slice(0, 3).map((r) => r.reason.message).join('\n'));
  picks.forEach((f, i) => assert.equal(createHash('sha256').update(rs[1000 + i].value.bytes).digest('hex'), f.sha256));
});

test('a link re-pointed at a shard of the same size within the same second reads the new bytes, with and without the shipped configuration', async () => {
  // A re-deploy changes one file: a new shard of the same size, its link re-pointed, its catalog
  // entry rewritten. The new shard gets the old one's time, so nginx's ETag and Last-Modified of
  // the link (the target's time and size) stay the same.
  const dir = await copyBake(fx.smallV2, path.join(site, 'relink'));
  const f = small.byNs.get('eor/local').find((g) => g.size > 0 && !small.covers.includes(fileKey(g.ns, g.id)));
  const bytes = Buffer.from(small.shardBytes(fileKey(f.ns, f.id)));
  bytes[0] ^= 0xff;
  const digest = createHash('sha256').update(bytes).digest('hex').slice(0, 32);
  const oldShard = path.join(dir, shardRel(f));
  const newShard = path.join(dir, 'shards', digest.slice(0, 2), `${digest}.bin`);
  const link = path.join(dir, 'shards', namespaceSlug(f.ns), `${idText(f.id)}.bin`);
  const entries = small.byNs.get(f.ns).map((g) => ({ id: g.id, size: g.size, digest: Buffer.from(g === f ? digest : g.sha256.slice(0, 32), 'hex') }));

  const { page, problems } = await newPage();
  for (const origin of [server.a, server.b]) {
    // Restore the bake as baked, then read the link once: the browser keeps it if it may.
    await fsp.rm(newShard, { force: true });
    await fsp.rm(link);
    await fsp.symlink(path.relative(path.dirname(link), oldShard), link);
    await fsp.writeFile(path.join(dir, 'manifest', 'eor-local.bin'), readFileSync(path.join(fx.smallV2, 'manifest', 'eor-local.bin')));
    execFileSync('touch', ['-d', '2024-01-01T00:00:00Z', path.join(dir, 'manifest', 'eor-local.bin')]);
    await page.goto(`${origin}reader/index.html?base=../relink/`);
    assert.deepEqual(await page.evaluate(() => window.pakPage.opened), { ok: true });
    const before = await page.evaluate(async (ns, id) => (await (await import(new URL('pak-reader.js', location.href).href)).openBake('../relink/', { pin: false })).fileByLink(ns, id, { fallback: false }).then((r) => r.digest), f.ns, f.id);
    assert.equal(before, f.sha256.slice(0, 32));

    await fsp.mkdir(path.dirname(newShard), { recursive: true });
    await fsp.writeFile(newShard, bytes);
    execFileSync('touch', ['-r', oldShard, newShard]);
    await fsp.rm(link);
    await fsp.symlink(path.relative(path.dirname(link), newShard), link);
    await fsp.writeFile(path.join(dir, 'manifest', 'eor-local.bin'), writeCatalog(entries));
    const after = await page.evaluate(async (ns, id) => {
      // A re-deploy by hand, without a new generation: the published catalog is read.
      const bake = await (await import(new URL('pak-reader.js', location.href).href)).openBake('../relink/', { pin: false });
      return bake.fileByLink(ns, id, { fallback: false }).then((r) => ({ digest: r.digest, first: r.bytes[0] }), (e) => ({ error: `${e.kind}: ${e.message}` }));
    }, f.ns, f.id);
    assert.deepEqual(after, { digest, first: bytes[0] }, origin);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('in Chromium too: a claim past the limit is refused without a request, one caller\'s abort is its own, entries decode in steps', async () => {
  const dir = await copyBake(fx.smallV2, path.join(site, 'claims'));
  const doc = JSON.parse(readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
  doc.boot_pack.size = 2 ** 40;
  await fsp.writeFile(path.join(dir, 'manifest.json'), JSON.stringify(doc));
  const { page, problems } = await newPage();
  await page.goto(`${server.a}reader/index.html?base=../small/`);
  await page.evaluate(() => window.pakPage.opened);
  const f = small.byNs.get('eor/local')[2];
  const r = await page.evaluate(async (ns, id) => {
    const m = await import(new URL('pak-reader.js', location.href).href);
    const out = {};
    const claims = await m.openBake('../claims/');
    const before = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/claims/boot.qfa')).length;
    out.boot = await claims.bootPack().then(() => 'read', (e) => `${e.kind}: ${e.message}`);
    out.bootRequests = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/claims/boot.qfa')).length - before;
    // Caller A aborts at once, caller B has no signal: B gets its catalog and its file.
    const bake = await m.openBake('../small/');
    const ctl = new AbortController();
    const a = [bake.catalog(ns, { signal: ctl.signal }), bake.file(ns, id, { signal: ctl.signal })];
    const b = [bake.catalog(ns), bake.file(ns, id)];
    ctl.abort(new Error('A left'));
    out.a = (await Promise.allSettled(a)).map((x) => (x.status === 'rejected' ? x.reason.kind : 'read'));
    out.b = (await Promise.allSettled(b)).map((x) => (x.status === 'rejected' ? `${x.reason.kind}: ${x.reason.message}` : 'read'));
    // A compressed run of 32 MiB: the page's timers run while it is decoded. (8 MiB took under
    // two of the decoder's 10 ms slices on a quiet machine, too short to show the steps.)
    const total = 32 * 2 ** 20;
    const frame = [0x28, 0xb5, 0x2f, 0xfd, 0x00, (23 - 10) << 3];
    for (let i = 0; i < total / 131072; i++) {
      const h = (i === total / 131072 - 1 ? 1 : 0) | 2 | (131072 << 3);
      frame.push(h & 0xff, (h >>> 8) & 0xff, (h >>> 16) & 0xff, 0x41);
    }
    let ticks = 0;
    const timer = setInterval(() => ticks++, 1);
    const data = await m.decompressZstdAsync(Uint8Array.from(frame), total);
    clearInterval(timer);
    out.decoded = data.length;
    out.ticks = ticks;
    return out;
  }, f.ns, f.id);
  assert.match(r.boot, /^format: boot pack at .* is 1099511627776 bytes by the manifest, more than the limit of \d+ \(maxBootPackBytes\)$/);
  assert.equal(r.bootRequests, 0);
  assert.deepEqual(r.a, ['aborted', 'aborted']);
  assert.deepEqual(r.b, ['read', 'read']);
  assert.equal(r.decoded, 32 * 2 ** 20);
  assert.ok(r.ticks >= 2, `the page's timers ran ${r.ticks} times during the decode`);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a lookup shows size, content address, URLs and the first bytes', async () => {
  const { page, problems } = await newPage();
  await page.goto(`${server.a}reader/index.html?base=../bake/`);
  assert.deepEqual(await page.evaluate(() => window.pakPage.opened), { ok: true });
  const f = truth.files.get('eor/portal:0x0E000002') ?? truth.byNs.get('eor/portal')[0];
  const bytes = truth.shardBytes(fileKey(f.ns, f.id));
  await page.select('#lookup-ns', f.ns);
  await page.type('#lookup-id', idText(f.id));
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
  assert.ok(shown.text.includes(`${server.a}bake/${shardRel(f)}`), shown.text);
  assert.ok(shown.text.includes(`${server.a}bake/shards/${namespaceSlug(f.ns)}/${idText(f.id)}.bin`), shown.text);
  const firstLine = `00000000  ${[...bytes.subarray(0, Math.min(16, bytes.length))].map((b) => b.toString(16).padStart(2, '0')).join(' ')}`;
  assert.ok(shown.hex.startsWith(firstLine), `${shown.hex.split('\n')[0]} vs ${firstLine}`);
  assert.equal(shown.download, `${namespaceSlug(f.ns)}-${idText(f.id)}.bin`);
  await page.evaluate(() => document.getElementById('lookup-section').scrollIntoView());
  await page.screenshot({ path: path.join(work, 'lookup.png') });
  await page.$eval('#lookup-id', (e) => { e.value = '0x7FFFFFFF'; });
  await page.click('#lookup-form button');
  await page.waitForFunction(() => document.querySelector('#lookup-result .error'), { timeout: 10_000 });
  assert.match(await page.$eval('#lookup-result', (e) => e.innerText), /0x7FFFFFFF is not in the catalog of/);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the page reads a schema-1 bake; its quick check passes', async () => {
  const { page, problems } = await newPage();
  await page.goto(`${server.a}reader/index.html?base=../v1/`);
  assert.deepEqual(await page.evaluate(() => window.pakPage.opened), { ok: true });
  const result = await page.evaluate(() => window.pakPage.selfCheck());
  assert.deepEqual(result.findings, []);
  const sampled = [...truth.byNs.values()].reduce((n, list) => n + new Set([0, list.length >> 1, list.length - 1]).size, 0);
  assert.equal(result.check.reads, sampled);
  assert.match(await page.$eval('#manifest-fields', (e) => e.innerText), /Schema\s+1/);
  assert.deepEqual(problems, []);
  await page.close();
});

test('served from a folder beside the bake, the page leaves verify with nothing to report', () => {
  const r = spawnSync(process.env.PAK_SLICER, ['verify', path.join(site, 'bake') + '/'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /^verify: generations held: .+\nverify: \d+ files, \d+ bytes checked: 0 errors, 0 warnings\n$/);
  assert.ok(readFileSync(path.join(site, 'reader', 'index.html')).length > 0);
});
