// Generations under an open bake: a session pinned to the generation it opened reads that
// generation's catalogs, boot pack and files while later ones are published and pruned, learns
// that it is gone with its own error kind, and moves to the latest on request; a bake without
// generations reads as before, and a damaged index is refused. All on the small world and its
// re-deploy, which changes, drops and keeps files of every namespace.
import assert from 'node:assert/strict';
import { readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { decodeCatalog, fileKey, formatFileId, namespaceSlug, openBake, parseGenerationHistory, parseGenerationIndex, parseManifest } from '../pak-reader.js';
import { contentName, copyBake, deployGeneration, fixtures, forgetGeneration, recordGeneration, rejects, serve, sha256, truthFromV1 } from './support.mjs';

const fx = fixtures();
const truth = truthFromV1(fx.smallV1);
const all = [...truth.files.values()];
describe('a bake that keeps generations', () => {
  let dir, server, gen1, gen2;
  before(async () => {
    dir = await copyBake(fx.smallV2, path.join(fx.work, 'generations-v2'));
    gen1 = recordGeneration(dir);
    server = await serve(dir);
  });
  after(async () => {
    await server?.close();
  });

  test('a session pinned to generation 1 reads all of it after generation 2 is published, and learns when it is gone', { timeout: 300_000 }, async () => {
    assert.equal(gen1.number, 1);
    const bake = await openBake(server.url);
    // A second session of generation 1 that reads nothing before the prune.
    const idle = await openBake(server.url);
    assert.equal(bake.pinned?.number, 1);
    assert.equal(bake.pinned.publishedAt, JSON.parse(readFileSync(path.join(fx.smallV2, 'manifest.json'), 'utf8')).generated_at);
    assert.equal(bake.pinned.url, `${server.url}generations/${sha256(readFileSync(path.join(fx.smallV2, 'manifest.json'))).slice(0, 32)}.json`);
    // One catalog read before the deploy, the others first read after it.
    await bake.catalog('eor/portal');

    gen2 = deployGeneration(fx.smallV2next, dir);
    assert.equal(gen2.number, 2);
    const boot2 = JSON.parse(readFileSync(path.join(fx.smallV2next, 'manifest.json'), 'utf8')).boot_pack.sha256;
    assert.notEqual(boot2, gen1.index.boot_pack.sha256);
    // Generation 2 changes some files of each namespace, drops some and keeps the others.
    for (const c of gen2.index.catalogs) {
      const cat = decodeCatalog(readFileSync(path.join(dir, c.path)), { namespace: c.namespace });
      const digest2 = new Map(Array.from(cat.ids, (id, i) => [id, cat.digestHex(i)]));
      const fates = new Set(truth.byNs.get(c.namespace).map((f) => (!digest2.has(f.id) ? 'dropped' : digest2.get(f.id) === f.sha256.slice(0, 32) ? 'kept' : 'changed')));
      assert.deepEqual([...fates].sort(), ['changed', 'dropped', 'kept'], c.namespace);
    }

    for (const c of gen1.index.catalogs) {
      const cat = await bake.catalog(c.namespace);
      assert.equal(cat.url, server.url + c.path);
      assert.equal(cat.length, truth.byNs.get(c.namespace).length, c.namespace);
      assert.notEqual(sha256(readFileSync(path.join(dir, 'manifest', `${c.slug}.bin`))), c.sha256, `${c.namespace}: the published catalog is generation 2's`);
    }
    const boot = await bake.bootPack();
    assert.equal(sha256(boot.bytes), gen1.index.boot_pack.sha256);
    assert.equal(boot.url, server.url + gen1.index.boot_pack.path);
    const read = await Promise.all(all.map((f) => bake.file(f.ns, f.id)));
    read.forEach((r, i) => assert.equal(sha256(r.bytes), all[i].sha256, fileKey(all[i].ns, all[i].id)));
    // Links are the latest generation's: a file changed since is read by content address.
    const linkOf = (f) => path.join(dir, 'shards', namespaceSlug(f.ns), `${formatFileId(f.id)}.bin`);
    // Links of files generation 2 changed hold other bytes; of a file it dropped, are gone.
    const changed = all.filter((f) => sha256(readFileSync(linkOf(f))) !== f.sha256);
    assert.ok(changed.length > 0);
    const dropped = changed.pop();
    rmSync(linkOf(dropped));
    for (const f of [dropped, ...changed.slice(0, 20)]) {
      const r = await bake.fileByLink(f.ns, f.id);
      assert.equal(sha256(r.bytes), f.sha256);
      assert.equal(r.fallback?.kind, f === dropped ? 'http' : 'integrity', fileKey(f.ns, f.id));
    }
    await rejects(bake.fileByLink(dropped.ns, dropped.id, { fallback: false }), 'http', /^HTTP 404 Not Found fetching link of /);
    assert.equal(bake.pinned.number, 1);
    assert.equal(bake.generation, 0, 'no reload happened');

    // Newly opened: generation 2, and the history lists both, newest first.
    const now = await openBake(server.url);
    assert.equal(now.pinned?.number, 2);
    assert.equal(now.manifest.bootPack.sha256, boot2);
    const history = await now.generations();
    assert.deepEqual(history?.generations.map((g) => g.number), [2, 1]);
    assert.equal(history.current, 2);
    // Unpinned on request: the published root files, as readers of the earlier layout read them.
    const published = await openBake(server.url, { pin: false });
    assert.equal(published.pinned, null);
    assert.equal((await published.catalog('eor/cell')).url, `${server.url}manifest/eor-cell.bin`);
    assert.equal(sha256((await published.bootPack()).bytes), boot2);

    // A file of generation 1 missing while its index is there: an incomplete bake, not a pruned one.
    const only1 = all.find((f) => !gen2Reaches(f));
    assert.ok(only1, 'some file of generation 1 is in no catalog of generation 2');
    const only1Path = path.join(dir, contentName(only1.sha256));
    renameSync(only1Path, `${only1Path}.aside`);
    const incomplete = await rejects(bake.file(only1.ns, only1.id, { fresh: true }), 'http', /^HTTP 404 Not Found fetching shard of /);
    assert.equal(incomplete.status, 404);
    renameSync(`${only1Path}.aside`, only1Path);

    // The prune forgets generation 1: its index first, then what only it reached.
    const removed = forgetGeneration(dir, 1);
    assert.ok(removed.includes(contentName(only1.sha256)) && removed.includes(gen1.index.boot_pack.path));
    const gone = await rejects(bake.file(only1.ns, only1.id, { fresh: true }), 'generation-gone', /^generation 1 \(published .*\) is no longer held by the bake at http:\/\/127\.0\.0\.1:\d+\/: its index .*generations\/[0-9a-f]{32}\.json is gone, and HTTP 404 Not Found fetching shard of /);
    assert.equal(gone.cause?.kind, 'http');
    assert.equal(gone.subject, 'shard');
    // A file generation 2 shares is still there, and reads.
    const shared = all.find((f) => gen2Reaches(f));
    assert.ok(shared, 'some file of generation 1 is in a catalog of generation 2');
    assert.equal(sha256((await bake.file(shared.ns, shared.id, { fresh: true })).bytes), shared.sha256);
    // The idle session meets it at its catalogs and boot pack, and a catalog's file read with it.
    await rejects(idle.catalog('eor/cell'), 'generation-gone', /fetching catalog of eor\/cell from http:\/\/127\.0\.0\.1:\d+\/shards\/[0-9a-f]{2}\/[0-9a-f]{32}\.bin/);
    await rejects(idle.file('eor/local', truth.byNs.get('eor/local')[0].id), 'generation-gone', /catalog of eor\/local/);
    await rejects(idle.bootPack(), 'generation-gone', /boot pack/);
    await rejects(now.openGeneration(history.generations[1]), 'generation-gone', /^generation 1 .* its index .* is gone/);

    // The move to the latest: a new bake, the old one left as it is; or the old one moved.
    const latest = await bake.latest();
    assert.equal(latest.pinned?.number, 2);
    assert.equal(bake.pinned.number, 1);
    assert.equal(latest.scheduler, bake.scheduler);
    const cell = await latest.catalog('eor/cell');
    for (const i of [0, cell.length >> 1, cell.length - 1]) assert.equal((await latest.file('eor/cell', cell.ids[i])).size, cell.sizes[i]);
    assert.equal(await bake.reload(), true);
    assert.equal(bake.pinned.number, 2);
    assert.equal(bake.generation, 1);
    assert.equal(sha256((await bake.bootPack()).bytes), boot2);
  });

  /** Whether generation 2's catalogs reach the contents of a file of generation 1. */
  const reached2 = new Set();
  function gen2Reaches(f) {
    if (reached2.size === 0)
      for (const c of gen2.index.catalogs) {
        const cat = decodeCatalog(readFileSync(path.join(dir, c.path)), { namespace: c.namespace });
        for (let i = 0; i < cat.length; i++) reached2.add(cat.digestHex(i));
      }
    return reached2.has(f.sha256.slice(0, 32));
  }
});

describe('bakes without generations, and damaged generation files', () => {
  let small, plain;
  before(async () => {
    small = await copyBake(fx.smallV2, path.join(fx.work, 'generations-small-v2'));
    recordGeneration(small);
    // The earlier layout: no generation index, no history (removed, should the bake have them).
    const earlier = await copyBake(fx.smallV2, path.join(fx.work, 'generations-earlier-v2'));
    rmSync(path.join(earlier, 'generations'), { recursive: true, force: true });
    rmSync(path.join(earlier, 'generations.json'), { force: true });
    plain = await serve(earlier);
  });
  after(async () => {
    await plain?.close();
  });

  test('a bake of the earlier layout opens unpinned and reads as before', async () => {
    const bake = await openBake(plain.url);
    assert.equal(bake.pinned, null);
    assert.equal(await bake.generations(), null);
    assert.equal((await bake.catalog('eor/cell')).url, `${plain.url}manifest/eor-cell.bin`);
    const f = truth.byNs.get('eor/cell')[7];
    assert.equal(sha256((await bake.file(f.ns, f.id)).bytes), f.sha256);
    assert.equal(sha256((await bake.bootPack()).bytes), JSON.parse(readFileSync(path.join(fx.smallV2, 'manifest.json'), 'utf8')).boot_pack.sha256);
  });

  test('generation indexes and histories that are damaged, too large or not the manifest\'s are format errors', async () => {
    const manifestBytes = readFileSync(path.join(small, 'manifest.json'));
    const manifest = parseManifest(manifestBytes.toString('utf8'));
    const m = sha256(manifestBytes);
    const indexPath = path.join(small, 'generations', `${m.slice(0, 32)}.json`);
    const indexText = readFileSync(indexPath, 'utf8');
    const expect = { url: 'http://x/generations/i.json', manifest, manifestSha256: m, manifestSize: manifestBytes.length };
    const good = parseGenerationIndex(indexText, expect);
    assert.equal(good.number, 1);
    assert.deepEqual([...good.catalogs.keys()], manifest.namespaces);
    const variant = (fn) => {
      const d = JSON.parse(indexText);
      fn(d);
      return JSON.stringify(d);
    };
    const other = 'ab'.repeat(32);
    const cases = [
      ['not JSON', indexText.slice(0, -1), /not valid JSON/],
      ['deep nesting', '['.repeat(100) + ']'.repeat(100), /nested deeper than 64 levels/],
      ['another format', variant((d) => { d.format = 'pak-slicer-generations'; }), /field "format" must be "pak-slicer-generation", found "pak-slicer-generations"/],
      ['version 2', variant((d) => { d.version = 2; }), /unsupported generation index version 2, expected 1/],
      ['generation 0', variant((d) => { d.generation = 0; }), /field "generation" must be a positive integer, found 0/],
      ['another manifest', variant((d) => { d.manifest.sha256 = other; d.manifest.path = contentName(other); }), /its manifest has SHA-256 abab.*, the manifest\.json read has/],
      ['a manifest size that differs', variant((d) => { d.manifest.size++; }), /its manifest is \d+ bytes, the manifest\.json read is \d+/],
      ['a path that is not the content name', variant((d) => { d.catalogs[0].path = '../elsewhere.bin'; }), /field "catalogs\[0\]\.path" is "\.\.\/elsewhere\.bin", expected the content name shards\//],
      ['another boot pack', variant((d) => { d.boot_pack.sha256 = other; d.boot_pack.path = contentName(other); }), /its boot pack \(\d+ bytes, SHA-256 abab.*\) is not the manifest's/],
      ['a namespace missing', variant((d) => { d.catalogs.pop(); }), /it has no catalog of namespace "eor\/portal", which the manifest lists/],
      ['a namespace too many', variant((d) => { d.catalogs.push({ ...d.catalogs[0], namespace: 'eor/extra', slug: 'eor-extra' }); }), /lists catalogs of namespaces the manifest does not: eor\/extra/],
      ['a namespace twice', variant((d) => { d.catalogs[1] = d.catalogs[0]; }), /namespace "eor\/cell" is listed twice/],
      ['a wrong slug', variant((d) => { d.catalogs[0].slug = 'eor/cell'; }), /field "catalogs\[0\]\.slug" is "eor\/cell", expected "eor-cell"/],
      ['a short digest', variant((d) => { d.catalogs[0].sha256 = 'abc'; }), /field "catalogs\[0\]\.sha256" must be 64 lower-case hex digits, found "abc"/],
    ];
    for (const [name, text, message] of cases)
      assert.throws(() => parseGenerationIndex(text, expect), (e) => e.kind === 'format' && e.subject === 'generation' && e.message.startsWith('generation index at http://x/generations/i.json: ') && message.test(e.message), name);

    const history = { format: 'pak-slicer-generations', version: 1, current: 3, generations: [3, 1].map((n) => ({ generation: n, published_at: 't', manifest_sha256: other, index: `generations/${other.slice(0, 32)}.json` })) };
    assert.deepEqual(parseGenerationHistory(JSON.stringify(history)).generations.map((g) => g.number), [3, 1]);
    const historyCases = [
      ['oldest first', { ...history, generations: [...history.generations].reverse(), current: 1 }, /generation 3 follows generation 1: the list must be newest first/],
      ['current not first', { ...history, current: 4 }, /the current generation 4 is not the first listed/],
      ['an index elsewhere', { ...history, generations: [{ ...history.generations[0], index: 'x.json' }] }, /field "generations\[0\]\.index" is "x\.json", expected generations\/abab/],
    ];
    for (const [name, doc, message] of historyCases)
      assert.throws(() => parseGenerationHistory(JSON.stringify(doc), 'http://x/generations.json'), (e) => e.kind === 'format' && message.test(e.message), name);

    // Served: a damaged index refuses the open (not an unpinned bake), a larger one than the
    // limit too; a catalog copy that differs from its record is an integrity error.
    const s = await serve(small);
    try {
      const pinned = await openBake(s.url);
      assert.equal(pinned.pinned?.number, 1);
      await rejects(openBake(s.url, { maxGenerationBytes: 100 }), 'format', /^generation index at .* is \d+ bytes, more than the limit of 100 \(maxGenerationBytes\)$/);
      const copy = path.join(small, good.catalogs.get('eor/cell').path);
      const bytes = readFileSync(copy);
      bytes[bytes.length >> 1] ^= 1;
      writeFileSync(copy, bytes);
      await rejects(pinned.catalog('eor/cell'), 'integrity', /^catalog of eor\/cell at .*shards\/.* has SHA-256 [0-9a-f]{64}, the generation index says [0-9a-f]{64}$/);
      writeFileSync(indexPath, indexText.replace('"generation":1', '"generation":"1"'));
      await rejects(openBake(s.url), 'format', /^generation index at .*: field "generation" must be a positive integer, found "1"$/);
    } finally {
      await s.close();
    }
  });
});
