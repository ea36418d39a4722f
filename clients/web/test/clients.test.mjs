// The reader under the conditions real clients meet: thousands of reads at once, servers that
// stall, fail for a while, send endless or HTML bodies, a bake re-deployed under an open reader,
// and hostile manifests and catalogs. Each ends in its own kind, within bounded time and memory.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { promises as fsp, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { decodeCatalog, fileKey, namespaceSlug, openBake, parseManifest } from '../pak-reader.js';
import { copyBake, fixtures, serve, sha256, truthFromV1, writeCatalog, rejects } from './support.mjs';

const fx = fixtures();
const truth = truthFromV1(fx.v1);
const all = [...truth.files.values()];
const idText = (id) => `0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
const shardPath = (dir, f) => path.join(dir, 'shards', f.sha256.slice(0, 2), `${f.sha256.slice(0, 32)}.bin`);
const linkPath = (dir, f) => path.join(dir, 'shards', namespaceSlug(f.ns), `${idText(f.id)}.bin`);

/** Counts the requests per path a served folder answers. */
function counting() {
  const counts = new Map();
  return {
    counts,
    hook: (inner) => (req, res) => {
      const p = new URL(req.url, 'http://x').pathname;
      counts.set(p, (counts.get(p) ?? 0) + 1);
      return inner?.(req, res);
    },
  };
}

describe('servers and clients', () => {
  /** @type {Awaited<ReturnType<typeof serve>>[]} */
  const servers = [];
  const start = async (root, hooks) => {
    const s = await serve(root, hooks);
    servers.push(s);
    return s;
  };
  after(async () => {
    await Promise.all(servers.map((s) => s.close()));
  });

  test('2,000 reads started at once, by link and by address, against a server that takes 64 connections', async () => {
    const s = await start(fx.v2);
    // Like nginx's worker_connections: connections past the limit are dropped.
    s.server.maxConnections = 64;
    const bake = await openBake(s.url);
    const picks = Array.from({ length: 1000 }, (_, i) => all[(i * 7) % all.length]);
    const results = await Promise.allSettled([
      ...picks.map((f) => bake.file(f.ns, f.id, { fresh: true })),
      ...picks.map((f) => bake.fileByLink(f.ns, f.id)),
    ]);
    const failed = results.filter((r) => r.status === 'rejected');
    assert.equal(failed.length, 0, failed.slice(0, 3).map((r) => r.reason?.message).join('\n'));
    results.forEach((r, i) => assert.equal(sha256(r.value.bytes), picks[i % 1000].sha256));
  });

  test('one request per file and per catalog: de-duplication in flight, a cache of verified files', async () => {
    const c = counting();
    const f = all[5];
    const shard = `/shards/${f.sha256.slice(0, 2)}/${f.sha256.slice(0, 32)}.bin`;
    const catalog = `/manifest/${namespaceSlug(f.ns)}.bin`;
    const root = fx.v2;
    const pass = (p) => c.hook((req, res) => res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(readFileSync(path.join(root, p))));
    const s = await start(root, { [shard]: pass(shard), [catalog]: pass(catalog) });
    const bake = await openBake(s.url, { pin: false });
    const [a, b] = await Promise.all([bake.file(f.ns, f.id), bake.file(f.ns, f.id)]);
    const third = await bake.file(f.ns, f.id);
    for (const r of [a, b, third]) assert.equal(sha256(r.bytes), f.sha256);
    assert.equal(c.counts.get(shard), 1, 'three reads of one file, two at once');
    await bake.catalog(f.ns);
    await bake.catalog(f.ns);
    assert.equal(c.counts.get(catalog), 1, 'a catalog is fetched once');
    // A fresh read asks the server again.
    await bake.file(f.ns, f.id, { fresh: true });
    assert.equal(c.counts.get(shard), 2);
  });

  test('timeouts, aborts and retries', async () => {
    const f = all[9];
    const shard = `/shards/${f.sha256.slice(0, 2)}/${f.sha256.slice(0, 32)}.bin`;
    const bytes = readFileSync(shardPath(fx.v2, f));
    let flaky = 0;
    const c = counting();
    const s = await start(fx.v2, {
      '/silent/manifest.json': () => {}, // never answers
      '/trickle/manifest.json': (req, res) => {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.write('{"version": 2, '); // then stalls
      },
      [shard]: c.hook((req, res) => {
        if (flaky++ < 2) return res.writeHead(503, 'Service Unavailable').end();
        res.writeHead(200).end(bytes);
      }),
      '/gone/manifest.json': c.hook((req, res) => res.writeHead(404).end()),
    });
    const t0 = Date.now();
    await rejects(openBake(`${s.url}silent/`, { timeoutMs: 300 }), 'timeout', /^fetching manifest\.json from http:\/\/127\.0\.0\.1:\d+\/silent\/manifest\.json: nothing received for 300 ms$/);
    await rejects(openBake(`${s.url}trickle/`, { timeoutMs: 300 }), 'timeout', /^reading manifest\.json from .*: nothing received for 300 ms$/);
    // A bound that catches a hang, not a speed: generous for a loaded machine.
    assert.ok(Date.now() - t0 < 15000, `two timeouts of 300 ms took ${Date.now() - t0} ms`);
    const ctl = new AbortController();
    const pending = openBake(`${s.url}silent/`, { signal: ctl.signal });
    setTimeout(() => ctl.abort(new Error('user left')), 50);
    await rejects(pending, 'aborted', /was aborted \(user left\)/);

    // Two 503s, then the answer: retried with backoff.
    const bake = await openBake(s.url, { retryDelayMs: 10 });
    assert.equal(sha256((await bake.file(f.ns, f.id)).bytes), f.sha256);
    assert.equal(c.counts.get(shard), 3);
    // A 404 is not retried, and it is `http` with its status.
    const e = await rejects(openBake(`${s.url}gone/`, { retryDelayMs: 10 }), 'http', /^HTTP 404 Not Found fetching manifest\.json/);
    assert.equal(e.status, 404);
    assert.equal(c.counts.get('/gone/manifest.json'), 1);
    // An abort while waiting for a slot of the pool.
    const slow = await openBake(`${s.url}`, { concurrency: 1 });
    const ctl2 = new AbortController();
    const reads = all.slice(0, 5).map((g) => slow.file(g.ns, g.id, { signal: ctl2.signal, fresh: true }));
    ctl2.abort(new Error('stop'));
    for (const r of await Promise.allSettled(reads)) assert.equal(r.status === 'rejected' ? r.reason.kind : 'read', 'aborted');
  });

  test('endless bodies are cancelled at their bound, whatever the file', { timeout: 120_000 }, async () => {
    const m = JSON.parse(readFileSync(path.join(fx.v2, 'manifest.json'), 'utf8'));
    let open = 0;
    const endless = (type) => (req, res) => {
      open++;
      res.writeHead(200, { 'content-type': type });
      const chunk = Buffer.alloc(64 * 1024, 0x20);
      const pump = () => {
        while (res.write(chunk));
      };
      res.on('drain', pump);
      res.on('close', () => open--);
      pump();
    };
    const s = await start(fx.v2, {
      '/endless/manifest.json': endless('application/json'),
      '/cat/manifest/eor-cell.bin': endless('application/octet-stream'),
      '/cat/manifest.json': (req, res) => res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(m)),
      '/cat/boot.qfa': endless('application/octet-stream'),
    });
    const before = process.memoryUsage().rss;
    await rejects(openBake(`${s.url}endless/`, { maxManifestBytes: 2 ** 20 }), 'format', /^manifest\.json at .* is at least \d+ bytes, more than the limit of 1048576 \(maxManifestBytes\)$/);
    const bake = await openBake(`${s.url}cat/`, { maxCatalogBytes: 4 * 2 ** 20 });
    await rejects(bake.catalog('eor/cell'), 'format', /^catalog of eor\/cell at .* is at least \d+ bytes, more than the limit of 4194304 \(maxCatalogBytes\)$/);
    await rejects(bake.bootPack(), 'integrity', new RegExp(`^boot pack at .*boot\\.qfa is at least \\d+ bytes, expected ${m.boot_pack.size}$`));
    assert.ok(process.memoryUsage().rss - before < 256 * 2 ** 20, 'memory stays bounded');
    // The server sees every endless response abandoned.
    for (let i = 0; i < 500 && open > 0; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(open, 0);
  });

  test('kinds that say what to do: listed but 404, an absent id, an SPA fallback', async () => {
    const dir = await copyBake(fx.v2, path.join(fx.work, 'kinds-v2'));
    const gone = truth.byNs.get('eor/cell')[2];
    await fsp.rm(shardPath(dir, gone));
    const html = '<!doctype html><title>App</title>';
    const s = await start(dir);
    const bake = await openBake(s.url);
    const e = await rejects(bake.file(gone.ns, gone.id), 'http', /^HTTP 404 Not Found fetching shard of eor\/cell:0x[0-9A-F]{8} from /);
    assert.equal(e.status, 404);
    assert.equal(e.subject, 'shard');
    await rejects(bake.file(gone.ns, 0x7ffffff0), 'not-found', /is not in the catalog of eor\/cell/);
    // The same bake behind a fallback that answers every unknown path with the app's page.
    const fallback = await openBake(s.url, {
      fetch: async (url, init) => {
        const res = await fetch(url, init);
        if (res.status !== 404) return res;
        return new Response(html, { status: 200, headers: { 'content-type': 'text/html; charset=utf-8' } });
      },
    });
    await rejects(fallback.file(gone.ns, gone.id), 'content-type', /came as text\/html, not the bake's file: the server answers this path with an HTML page/);
  });

  test('a re-deploy under an open bake: root files reload the manifest once, links fall back to addresses', async () => {
    const dir = await copyBake(fx.v2, path.join(fx.work, 'redeploy-v2'));
    const s = await start(dir);
    const bake = await openBake(s.url, { pin: false });
    const oldBoot = JSON.parse(readFileSync(path.join(fx.v2, 'manifest.json'), 'utf8')).boot_pack.sha256;
    const newDoc = JSON.parse(readFileSync(path.join(fx.v2next, 'manifest.json'), 'utf8'));
    assert.notEqual(newDoc.boot_pack.sha256, oldBoot);
    const f = truth.byNs.get('eor/portal')[4];
    await bake.catalog(f.ns);

    // The links phase of a re-deploy: the link already points at other contents, the catalog
    // in use still describes the old ones. Reads by link fall back to the content address.
    const other = truth.byNs.get('eor/portal')[5];
    await fsp.rm(linkPath(dir, f));
    await fsp.symlink(`../${other.sha256.slice(0, 2)}/${other.sha256.slice(0, 32)}.bin`, linkPath(dir, f));
    const viaLink = await bake.fileByLink(f.ns, f.id);
    assert.equal(sha256(viaLink.bytes), f.sha256);
    assert.equal(viaLink.fallback?.kind, 'integrity');
    assert.equal(viaLink.url, viaLink.shardUrl);
    await rejects(bake.fileByLink(f.ns, f.id, { fallback: false }), 'integrity', /^link of .* (has SHA-256 [0-9a-f]{64}, the bake says|is \d+ bytes, expected \d+)/);

    // Publication: every root file of the new bake in place. The boot pack no longer matches
    // the opened manifest; the bake reloads once and reads the new one.
    // cp, not fs.cp: node's copy of thousands of files and links took 20 s of this test.
    for (const name of ['manifest.json', 'boot.qfa', 'manifest', 'shards']) await fsp.rm(path.join(dir, name), { recursive: true, force: true });
    execFileSync('cp', ['-a', ...['manifest.json', 'boot.qfa', 'manifest', 'shards'].map((n) => path.join(fx.v2next, n)), dir]);
    const boot = await bake.bootPack();
    assert.equal(bake.generation, 1);
    assert.equal(bake.manifest.bootPack.sha256, newDoc.boot_pack.sha256);
    assert.equal(sha256(boot.bytes), newDoc.boot_pack.sha256);
    // A failure that no re-deploy explains stays a failure: one reload, same manifest, same error.
    await fsp.writeFile(path.join(dir, 'boot.qfa'), Buffer.from('not the boot pack'));
    const fresh = await openBake(s.url, { pin: false });
    await rejects(fresh.bootPack(), 'integrity', /boot pack at .* is 17 bytes, manifest\.json says/);
    assert.equal(fresh.generation, 0);
  });
});

test('hostile documents: deep nesting, ids listed twice, an unsorted schema-1 listing', () => {
  const t0 = Date.now();
  const deep = '['.repeat(10_000_000) + ']'.repeat(10_000_000);
  assert.throws(() => parseManifest(deep, 'http://x/manifest.json'), (e) => e.kind === 'format' && e.message === 'manifest.json at http://x/manifest.json: nested deeper than 64 levels');
  assert.ok(Date.now() - t0 < 5000, `refusing 10 million levels took ${Date.now() - t0} ms`);

  const d = (b) => new Uint8Array(16).fill(b);
  assert.throws(
    () => decodeCatalog(writeCatalog([{ id: 5, size: 1, digest: d(1) }, { id: 9, size: 2, digest: d(2) }, { id: 9, size: 2, digest: d(2) }])),
    (e) => e.kind === 'format' && e.message === 'catalog: record 2: file id 0x00000009 is listed twice',
  );
  // Id 0 first is not a repeat.
  assert.equal(decodeCatalog(writeCatalog([{ id: 0, size: 1, digest: d(1) }, { id: 1, size: 1, digest: d(1) }])).length, 2);

  // The listing of a schema-1 manifest in reverse order comes out ascending, found by search.
  const doc = structuredClone(truth.doc);
  doc.shards = Object.fromEntries(Object.entries(doc.shards).reverse());
  const m = parseManifest(JSON.stringify(doc));
  for (const [ns, list] of truth.byNs) {
    const cat = m.listing.get(ns);
    assert.deepEqual([...cat.ids], list.map((f) => f.id), ns);
    const probe = list[list.length >> 1];
    assert.equal(cat.lookup(probe.id)?.sha256, probe.sha256, fileKey(ns, probe.id));
  }
});
