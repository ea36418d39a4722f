// The reader against hostile servers and slow networks: every body within a limit of the reader's
// own, boot pack entries decoded in steps within theirs, each caller's abort its own, timeouts
// that follow the bytes, no more sockets than the concurrency, and arguments checked.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { Archive, DEFAULTS, fileKey, formatFileId, namespaceSlug, openBake, QFA_FLAG_ZSTD } from '../pak-reader.js';
import { fixtures, serve, sha256, truthFromV1, u32le, writeCatalog, rejects } from './support.mjs';

const fx = fixtures();
const truth = truthFromV1(fx.smallV1);
const manifestText = readFileSync(path.join(fx.smallV2, 'manifest.json'), 'utf8');
const manifest = JSON.parse(manifestText);
const shardPathOf = (digest) => `/shards/${digest.slice(0, 2)}/${digest}.bin`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Serves 64 KiB blocks of spaces for as long as the client reads; counts the requests. */
function endless(type = 'application/octet-stream') {
  const h = (req, res) => {
    h.requests++;
    res.writeHead(200, { 'content-type': type });
    const chunk = Buffer.alloc(64 * 1024, 0x20);
    const pump = () => {
      while (res.write(chunk));
    };
    res.on('drain', pump);
    pump();
  };
  h.requests = 0;
  return h;
}

/** Answers with `body` after `ms`, counting requests and the ones the client gave up on. */
function delayed(body, ms, type = 'application/octet-stream') {
  const h = (req, res) => {
    h.requests++;
    let done = false;
    res.on('close', () => {
      if (!done) h.abandoned++;
    });
    setTimeout(() => {
      if (res.destroyed) return;
      done = true;
      res.writeHead(200, { 'content-type': type, 'content-length': body.length }).end(body);
    }, ms);
  };
  h.requests = 0;
  h.abandoned = 0;
  return h;
}

/** A zstd frame (window 2^windowLog) of RLE blocks that decodes to `total` bytes of "A". */
function rleFrame(total, windowLog) {
  const blocks = Math.ceil(total / 131072);
  const out = new Uint8Array(6 + 4 * blocks);
  out.set([0x28, 0xb5, 0x2f, 0xfd, 0x00, (windowLog - 10) << 3]);
  for (let i = 0; i < blocks; i++) {
    const n = Math.min(131072, total - i * 131072);
    const h = (i === blocks - 1 ? 1 : 0) | (1 << 1) | (n << 3);
    out.set([h & 0xff, (h >>> 8) & 0xff, (h >>> 16) & 0xff, 0x41], 6 + 4 * i);
  }
  return out;
}

/** A QFA archive of one entry eor/portal:0x06000001 with these stored bytes, size and flags. */
function oneEntryArchive(stored, size, flags) {
  const meta = 44;
  const indexOffset = 24 + stored.length + meta;
  const out = new Uint8Array(indexOffset + 60);
  const dv = new DataView(out.buffer);
  out.set([0x51, 0x46, 0x41, 0x00, ...u32le(2), ...u32le(1)]);
  dv.setBigUint64(12, BigInt(indexOffset), true);
  dv.setUint32(20, meta, true);
  out.set(stored, 24);
  const label = new TextEncoder().encode('eor/portal');
  dv.setUint32(24 + stored.length, 1, true);
  out.set(label, 28 + stored.length);
  dv.setUint32(28 + stored.length + 36, 1, true);
  out.set(label, indexOffset);
  dv.setUint32(indexOffset + 32, 0x06000001, true);
  dv.setBigUint64(indexOffset + 40, 24n, true);
  dv.setUint32(indexOffset + 48, size >>> 0, true);
  dv.setUint32(indexOffset + 52, stored.length, true);
  out[indexOffset + 56] = flags;
  return out;
}

describe('hostile servers', () => {
  const servers = [];
  const start = async (hooks) => {
    const s = await serve(fx.smallV2, hooks);
    servers.push(s);
    return s;
  };
  after(async () => {
    await Promise.all(servers.map((s) => s.close()));
  });

  test('every body has a limit of the reader\'s own: claims beyond it are refused before any request', { timeout: 60_000 }, async () => {
    const local = truth.byNs.get('eor/local');
    const huge = 2 ** 40;
    const digest = 'ab'.repeat(16);
    const boot = endless();
    const shard = endless();
    const link = endless();
    const big = local[0];
    const lying = writeCatalog(local.map((f, i) => ({ id: f.id, size: i === 0 ? huge : f.size, digest: Buffer.from(i === 0 ? digest : f.sha256.slice(0, 32), 'hex') })));
    const s = await start({
      '/manifest.json': (req, res) => res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ ...manifest, boot_pack: { ...manifest.boot_pack, size: huge } })),
      '/boot.qfa': boot,
      '/manifest/eor-local.bin': (req, res) => res.writeHead(200).end(lying),
      [shardPathOf(digest)]: shard,
      [`/shards/eor-local/${formatFileId(big.id)}.bin`]: link,
    });
    const bake = await openBake(s.url);
    await rejects(bake.bootPack(), 'format', new RegExp(`^boot pack at .*boot\\.qfa is ${huge} bytes by the manifest, more than the limit of ${DEFAULTS.maxBootPackBytes} \\(maxBootPackBytes\\)$`));
    await rejects(bake.file(big.ns, big.id), 'format', new RegExp(`^shard of ${fileKey(big.ns, big.id)} at .* is ${huge} bytes by the catalog, more than the limit of ${DEFAULTS.maxShardBytes} \\(maxShardBytes\\)$`));
    await rejects(bake.fileByLink(big.ns, big.id, { fallback: false }), 'format', /^link of .* more than the limit of \d+ \(maxShardBytes\)$/);
    assert.deepEqual([boot.requests, shard.requests, link.requests], [0, 0, 0]);

    // The limits are options; a real file above a lowered limit is refused the same way.
    const real = await openBake(s.url, { maxShardBytes: 16 });
    const f = local.find((g) => g.size > 16);
    await rejects(real.file(f.ns, f.id), 'format', /more than the limit of 16 \(maxShardBytes\)$/);
    await rejects(openBake(s.url, { maxBootPackBytes: -1 }), 'usage', /option maxBootPackBytes must be an integer of at least 0/);
  });

  test('boot pack entries: a claim past maxEntryBytes is refused at once, a long run stops at its size, decoding yields and stops on abort', { timeout: 60_000 }, async () => {
    // A 4 GiB run of one byte, 128 KiB of zstd: the whole claim is refused, sync and async.
    const t0 = performance.now();
    const fourGiB = new Archive(oneEntryArchive(rleFrame(2 ** 32 - 1, 27), 2 ** 32 - 1, QFA_FLAG_ZSTD), { name: 'boot pack' });
    const limit = new RegExp(`^boot pack: entry eor/portal:0x06000001: size 4294967295 bytes, more than the limit of ${DEFAULTS.maxEntryBytes} \\(maxEntryBytes\\)$`);
    assert.throws(() => fourGiB.read('eor/portal', 0x06000001), (e) => e.kind === 'format' && limit.test(e.message));
    await rejects(fourGiB.readAsync('eor/portal', 0x06000001), 'format', limit);
    // A run of 64 MiB in an entry that claims 1 MiB: stopped after 1 MiB of output.
    const longer = new Archive(oneEntryArchive(rleFrame(64 * 2 ** 20, 23), 2 ** 20, QFA_FLAG_ZSTD));
    await rejects(longer.readAsync('eor/portal', 0x06000001), 'format', /failed to recover compressed file: more than 1048576 bytes of output/);
    // A bound that catches the old minutes of decoding, not a speed.
    assert.ok(performance.now() - t0 < 20_000, `refusing took ${Math.round(performance.now() - t0)} ms`);

    // A valid entry of 8 MiB: the event loop runs while it is decoded, and an abort stops it.
    const eight = new Archive(oneEntryArchive(rleFrame(8 * 2 ** 20, 23), 8 * 2 ** 20, QFA_FLAG_ZSTD));
    let ticks = 0;
    const timer = setInterval(() => ticks++, 1);
    const out = await eight.readAsync('eor/portal', 0x06000001);
    clearInterval(timer);
    assert.equal(out.length, 8 * 2 ** 20);
    assert.ok(out.every((b) => b === 0x41));
    assert.ok(ticks >= 2, `the event loop ran ${ticks} times during the decode`);
    const ctl = new AbortController();
    setTimeout(() => ctl.abort(new Error('user left')), 5);
    await rejects(eight.readAsync('eor/portal', 0x06000001, { signal: ctl.signal }), 'aborted', /reading entry eor\/portal:0x06000001 was aborted/);
  });

  test('one caller\'s abort rejects that caller alone, for a catalog, a file, a link, the boot pack and a reload', { timeout: 60_000 }, async () => {
    const f = truth.byNs.get('eor/local')[3];
    const root = fx.smallV2;
    const slow = {
      catalog: delayed(readFileSync(path.join(root, 'manifest', 'eor-local.bin')), 300),
      shard: delayed(readFileSync(path.join(root, shardPathOf(f.sha256.slice(0, 32)))), 300),
      link: delayed(readFileSync(path.join(root, shardPathOf(f.sha256.slice(0, 32)))), 300),
      boot: delayed(readFileSync(path.join(root, 'boot.qfa')), 300),
    };
    let manifestDelay = 0;
    const s = await start({
      '/manifest/eor-local.bin': slow.catalog,
      [shardPathOf(f.sha256.slice(0, 32))]: slow.shard,
      [`/shards/eor-local/${formatFileId(f.id)}.bin`]: slow.link,
      '/boot.qfa': slow.boot,
      '/manifest.json': (req, res) => setTimeout(() => res.writeHead(200, { 'content-type': 'application/json' }).end(manifestText), manifestDelay),
    });
    const bake = await openBake(s.url, { pin: false });
    manifestDelay = 300;
    /** Caller A with a signal it aborts after 50 ms, caller B without: B gets its result. */
    const pair = async (name, call, check) => {
      const ctl = new AbortController();
      const a = call({ signal: ctl.signal });
      const b = call({});
      setTimeout(() => ctl.abort(new Error('A left')), 50);
      await rejects(a, 'aborted', /was aborted \(A left\)/);
      check(await b, name);
    };
    await pair('catalog', (o) => bake.catalog(f.ns, o), (c) => assert.equal(c.length, truth.byNs.get(f.ns).length));
    await pair('file', (o) => bake.file(f.ns, f.id, o), (r) => assert.equal(sha256(r.bytes), f.sha256));
    await pair('link', (o) => bake.fileByLink(f.ns, f.id, o), (r) => assert.equal(sha256(r.bytes), f.sha256));
    await pair('boot pack', (o) => bake.bootPack(o), (b) => assert.equal(sha256(b.bytes), manifest.boot_pack.sha256));
    await pair('reload', (o) => bake.reload(o), (changed) => assert.equal(changed, false));
    for (const h of Object.values(slow)) assert.equal(h.abandoned, 0);

    // When every caller aborts, the request is abandoned; the next caller starts anew.
    const fresh = await openBake(s.url, { pin: false });
    const before = slow.catalog.requests;
    const ctls = [new AbortController(), new AbortController()];
    const both = ctls.map((c) => fresh.catalog('eor/local', { signal: c.signal }));
    setTimeout(() => ctls.forEach((c) => c.abort(new Error('all left'))), 50);
    for (const p of both) await rejects(p, 'aborted', /\(all left\)/);
    for (let i = 0; i < 100 && slow.catalog.abandoned === 0; i++) await sleep(10);
    assert.equal(slow.catalog.abandoned, 1);
    assert.equal((await fresh.catalog('eor/local')).length, truth.byNs.get('eor/local').length);
    assert.equal(slow.catalog.requests, before + 2);
  });

  test('timeouts follow the bytes: a slow small body arrives, a deadline ends a read, idle timeouts are retried', { timeout: 60_000 }, async () => {
    // 1,000,000 bytes (the manifest, padded with spaces JSON allows) with a Content-Length, at
    // about 640 KiB/s: far longer than the idle timeout in all, never idle that long.
    const padded = Buffer.from(manifestText.padEnd(1_000_000, ' '));
    const trickle = (req, res) => {
      trickle.requests++;
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': padded.length });
      let at = 0;
      const step = () => {
        if (res.destroyed) return;
        res.write(padded.subarray(at, at + 65536));
        at += 65536;
        if (at < padded.length) setTimeout(step, 100);
        else res.end();
      };
      step();
    };
    trickle.requests = 0;
    let stalls = 1;
    const s = await start({
      '/slow/manifest.json': trickle,
      '/stalls-once/manifest.json': (req, res) => {
        if (stalls-- > 0) return; // the first request never gets an answer
        res.writeHead(200, { 'content-type': 'application/json' }).end(manifestText);
      },
    });
    const t0 = performance.now();
    const bake = await openBake(`${s.url}slow/`, { timeoutMs: 400 });
    assert.ok(performance.now() - t0 > 400, 'the body took longer than the idle timeout');
    assert.equal(bake.manifest.bootPack.sha256, manifest.boot_pack.sha256);

    // A deadline ends the read however steadily the bytes come, and is not retried.
    trickle.requests = 0;
    const t1 = performance.now();
    await rejects(openBake(`${s.url}slow/`, { timeoutMs: 400, deadlineMs: 500, retryDelayMs: 10 }), 'timeout', /^reading manifest\.json from .*: not done within the deadline of 500 ms \(deadlineMs\)$/);
    assert.ok(performance.now() - t1 < 10_000);
    assert.equal(trickle.requests, 1);

    // A request that stalls is tried again, like a dropped connection.
    const again = await openBake(`${s.url}stalls-once/`, { timeoutMs: 200, retryDelayMs: 10 });
    assert.equal(again.manifest.bootPack.sha256, manifest.boot_pack.sha256);
  });

  test('node opens no more connections than the concurrency, and 2,000 reads all succeed', { timeout: 120_000 }, async () => {
    const s = await start({});
    let open = 0;
    let most = 0;
    s.server.on('connection', (socket) => {
      most = Math.max(most, ++open);
      socket.on('close', () => open--);
    });
    const bake = await openBake(s.url, { concurrency: 6 });
    const all = [...truth.files.values()];
    const picks = Array.from({ length: 1000 }, (_, i) => all[(i * 7) % all.length]);
    const results = await Promise.allSettled([...picks.map((f) => bake.file(f.ns, f.id, { fresh: true })), ...picks.map((f) => bake.fileByLink(f.ns, f.id))]);
    const failed = results.filter((r) => r.status === 'rejected');
    assert.equal(failed.length, 0, failed.slice(0, 3).map((r) => r.reason?.message).join('\n'));
    assert.ok(most <= 6, `${most} connections open at once`);
    assert.ok(most >= 2, `${most} connections: the reads did run side by side`);
  });
});

test('file ids are checked: a negative, fractional or too large id is a usage error', async () => {
  const s = await serve(fx.smallV2);
  try {
    const bake = await openBake(s.url);
    const ns = 'eor/local';
    for (const id of [-1, 1.5, 2 ** 32, Number.NaN, '1']) {
      await rejects(bake.file(ns, /** @type {any} */ (id)), 'usage', /is not an integer from 0 to 0xFFFFFFFF/);
      await rejects(bake.fileByLink(ns, /** @type {any} */ (id)), 'usage', /is not an integer from 0 to 0xFFFFFFFF/);
      await rejects(bake.lookup(ns, /** @type {any} */ (id)), 'usage');
      assert.throws(() => bake.linkUrl(ns, /** @type {any} */ (id)), (e) => e.kind === 'usage');
    }
    const boot = await bake.bootPack();
    assert.throws(() => boot.read(ns, -1), (e) => e.kind === 'usage');
    const f = truth.byNs.get(ns)[0];
    assert.equal(bake.linkUrl(ns, f.id), `${s.url}shards/${namespaceSlug(ns)}/${formatFileId(f.id)}.bin`);
  } finally {
    await s.close();
  }
});
