// Opening bakes over HTTP (a static server on 127.0.0.1): manifests of both schemas, files by
// content address and by link, the boot pack, and what the reader says about damaged copies and
// failing servers.
import assert from 'node:assert/strict';
import { promises as fsp, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { expandTemplate, fileKey, namespaceSlug, openBake, parseFileId, parseManifest, PakError } from '../pak-reader.js';
import { copyBake, fixtures, serve, sha256, truthFromV1 } from './support.mjs';

const fx = fixtures();
const truth = truthFromV1(fx.v1);
// A spread of files: the first, last and a middle one of every namespace.
const sample = [...truth.byNs.values()].flatMap((list) => [list[0], list[list.length >> 1], list.at(-1)]);

/** Asserts that `promise` rejects with a PakError of `kind` whose message matches every pattern. */
async function rejects(promise, kind, ...patterns) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof PakError, String(e));
    assert.equal(e.kind, kind, e.message);
    for (const p of patterns) assert.match(e.message, p);
    return true;
  });
}

test('templates, slugs and file ids', () => {
  const cases = [
    ['shards/{sha256_prefix2}/{sha256}.bin', { sha256: 'ba7816bf8f01cfea414140de5dae2223', sha256_prefix2: 'ba' }, 'shards/ba/ba7816bf8f01cfea414140de5dae2223.bin'],
    ['manifest/{namespace_slug}.bin', { namespace_slug: 'eor-cell' }, 'manifest/eor-cell.bin'],
    ['{sha256}/{sha256}', { sha256: 'ab' }, 'ab/ab'],
    ['no placeholder', {}, 'no placeholder'],
  ];
  for (const [template, values, want] of cases) assert.equal(expandTemplate(template, values), want);
  assert.throws(() => expandTemplate('shards/{sha512}.bin', { sha256: 'x' }, 'shard_url_template'), (e) => e.kind === 'format' && /shard_url_template "shards\/\{sha512\}\.bin" has the placeholder \{sha512\}, expected only \{sha256\}/.test(e.message));
  assert.equal(namespaceSlug('a/b/c'), 'a-b-c');
  assert.equal(namespaceSlug('plain'), 'plain');
  for (const [text, want] of [['0x0E000002', 0x0e000002], ['0XFFFFFFFF', 0xffffffff], ['42', 42], [' 0x1 ', 1], [7, 7]]) assert.equal(parseFileId(text), want, String(text));
  for (const bad of ['', '0x', '0x100000000', '4294967296', '-1', '1.5', 'abc', 1.5]) assert.throws(() => parseFileId(bad), (e) => e.kind === 'usage', String(bad));
});

test('manifest documents: both schemas, a null catalog template, and malformed ones', () => {
  const v2 = readFileSync(path.join(fx.v2, 'manifest.json'), 'utf8');
  const m2 = parseManifest(v2);
  assert.equal(m2.version, 2);
  assert.equal(m2.catalogUrlTemplate, 'manifest/{namespace_slug}.bin');
  assert.equal(m2.bootPack.size, (readFileSync(path.join(fx.v2, 'boot.qfa'))).length);
  const m1 = parseManifest(readFileSync(path.join(fx.v1, 'manifest.json'), 'utf8'));
  assert.equal(m1.version, 1);
  assert.deepEqual(m1.namespaces, [...truth.byNs.keys()].sort());
  for (const ns of m1.namespaces) assert.equal(m1.listing.get(ns).length, truth.byNs.get(ns).length);
  assert.equal(parseManifest(v2.replace('"manifest/{namespace_slug}.bin"', 'null')).catalogUrlTemplate, null);

  const doc = JSON.parse(v2);
  const variant = (fn) => {
    const d = structuredClone(doc);
    fn(d);
    return JSON.stringify(d);
  };
  const cases = [
    ['not JSON', v2.slice(0, -1), /not valid JSON/],
    ['an array', '[]', /not a JSON object/],
    ['version 3', variant((d) => { d.version = 3; }), /unsupported manifest version 3, expected 1 or 2/],
    ['no boot pack digest', variant((d) => { delete d.boot_pack.sha256; }), /field "boot_pack.sha256" must be 64 lower-case hex digits, found nothing/],
    ['a short boot pack digest', variant((d) => { d.boot_pack.sha256 = 'abc'; }), /field "boot_pack.sha256" must be 64 lower-case hex digits, found "abc"/],
    ['a negative size', variant((d) => { d.boot_pack.size = -1; }), /field "boot_pack.size" must be a non-negative integer, found -1/],
    ['catalog version 2', variant((d) => { d.catalog_version = 2; }), /unsupported catalog_version 2, expected 1/],
    ['a namespace that is not text', variant((d) => { d.namespaces[1] = 7; }), /field "namespaces\[1\]" must be a non-empty string/],
    ['a shard template without digest', variant((d) => { d.shard_url_template = 'shards/x.bin'; }), /has no \{sha256\} placeholder/],
    ['a catalog template that is a number', variant((d) => { d.catalog_url_template = 1; }), /"catalog_url_template" must be a string or null, found 1/],
    ['a schema-1 key without id', JSON.stringify({ ...JSON.parse(readFileSync(path.join(fx.v1, 'manifest.json'), 'utf8')), shards: { 'eor/portal': {} } }), /shard key "eor\/portal" is not of the form label:0xXXXXXXXX/],
  ];
  for (const [name, text, message] of cases)
    assert.throws(() => parseManifest(text, 'http://127.0.0.1/manifest.json'), (e) => e.kind === 'format' && message.test(e.message) && e.message.startsWith('manifest.json at http://127.0.0.1/manifest.json: '), name);
});

describe('a served bake', () => {
  let v2, v1, damaged, failing;
  let cellCatalogRequests = 0;
  before(async () => {
    v2 = await serve(fx.v2);
    v1 = await serve(fx.v1);
    failing = await serve(fx.v2, {
      // Headers and half the body, then the connection is dropped.
      '/boot.qfa': (req, res) => {
        const bytes = readFileSync(path.join(fx.v2, 'boot.qfa'));
        res.writeHead(200, { 'content-length': bytes.length });
        res.write(bytes.subarray(0, bytes.length >> 1), () => res.destroy());
      },
      '/manifest/eor-cell.bin': (req, res) => {
        cellCatalogRequests++;
        res.writeHead(500, 'Internal Server Error').end();
      },
      // A manifest whose shard template leaves the web.
      '/scripted/manifest.json': (req, res) => {
        const doc = JSON.parse(readFileSync(path.join(fx.v2, 'manifest.json'), 'utf8'));
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ ...doc, shard_url_template: 'javascript:alert({sha256})' }));
      },
      // A schema-2 manifest without a catalog template.
      '/untemplated/manifest.json': (req, res) => {
        const doc = JSON.parse(readFileSync(path.join(fx.v2, 'manifest.json'), 'utf8'));
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ ...doc, catalog_url_template: null }));
      },
    });
  });
  after(async () => {
    await Promise.all([v2, v1, damaged, failing].filter(Boolean).map((s) => s.close()));
  });

  test('schema 2: every catalog, a sample of files by content address and by link, the boot pack', async () => {
    const bake = await openBake(v2.url);
    assert.equal(bake.version, 2);
    assert.deepEqual(bake.namespaces, [...truth.byNs.keys()].sort());
    for (const ns of bake.namespaces) {
      const cat = await bake.catalog(ns);
      assert.equal(cat.length, truth.byNs.get(ns).length);
      // Pinned to a generation where the bake keeps them: the catalog's copy stored by content.
      const copy = bake.pinned?.catalogs.get(ns);
      assert.equal(cat.url, copy ? v2.url + copy.path : `${v2.url}manifest/${namespaceSlug(ns)}.bin`);
    }
    for (const f of sample) {
      const key = fileKey(f.ns, f.id);
      const byContent = await bake.file(f.ns, f.id);
      assert.equal(sha256(byContent.bytes), f.sha256, key);
      assert.equal(byContent.url, `${v2.url}shards/${f.sha256.slice(0, 2)}/${f.sha256.slice(0, 32)}.bin`);
      const byLink = await bake.fileByLink(f.ns, f.id);
      assert.equal(sha256(byLink.bytes), f.sha256, key);
      assert.equal(byLink.url, `${v2.url}shards/${namespaceSlug(f.ns)}/0x${f.id.toString(16).toUpperCase().padStart(8, '0')}.bin`);
    }
    const boot = await bake.bootPack();
    assert.equal(boot.entryCount, truth.covers.length);
    for (const key of truth.covers.slice(0, 20)) {
      const f = truth.files.get(key);
      assert.equal(sha256(boot.read(f.ns, f.id)), f.sha256, key);
    }
    await rejects(bake.lookup('eor/portal', 0x7fffffff), 'not-found', /eor\/portal:0x7FFFFFFF is not in the catalog of eor\/portal/);
    await rejects(bake.file('eor/none', 1), 'not-found', /namespace "eor\/none" is not in the bake at http:\/\/127\.0\.0\.1:\d+\//);
  });

  test('schema 1 reads through the same calls, several bakes open at once', async () => {
    const [b1, b2] = await Promise.all([openBake(v1.url), openBake(v2.url)]);
    assert.equal(b1.version, 1);
    for (const f of sample) {
      const [x, y] = await Promise.all([b1.file(f.ns, f.id), b2.file(f.ns, f.id)]);
      assert.equal(sha256(x.bytes), f.sha256);
      assert.equal(x.url, v1.url + f.url);
      assert.equal(x.sha256, f.sha256);
      assert.equal(sha256(y.bytes), f.sha256);
    }
    const boot = await b1.bootPack();
    assert.equal(boot.entryCount, truth.covers.length);
    await rejects(b1.fileByLink(sample[0].ns, sample[0].id), 'usage', /schema-1 bake at .* has no link tree/);
  });

  test('damaged copies: each file is refused with what, where and what was expected', async () => {
    const dir = await copyBake(fx.v2, path.join(fx.work, 'damaged-v2'));
    damaged = await serve(dir);
    const [flipped, cut, unlinked, portalFile] = [sample[0], sample[1], sample[2], truth.byNs.get('eor/portal')[0]];
    const shardPath = (f) => path.join(dir, 'shards', f.sha256.slice(0, 2), `${f.sha256.slice(0, 32)}.bin`);
    const flip = async (file, at) => {
      const b = await fsp.readFile(file);
      b[at] ^= 0x01;
      await fsp.writeFile(file, b);
    };
    await flip(shardPath(flipped), 0);
    await fsp.truncate(shardPath(cut), cut.size - 1);
    await fsp.rm(path.join(dir, 'shards', namespaceSlug(unlinked.ns), `0x${unlinked.id.toString(16).toUpperCase().padStart(8, '0')}.bin`));
    await flip(path.join(dir, 'boot.qfa'), 30);
    await flip(path.join(dir, 'manifest', 'eor-portal.bin'), 40);

    const bake = await openBake(damaged.url, { pin: false });
    const shardUrl = (f) => `${damaged.url}shards/${f.sha256.slice(0, 2)}/${f.sha256.slice(0, 32)}.bin`;
    const esc = (s) => s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
    await rejects(bake.file(flipped.ns, flipped.id), 'integrity',
      new RegExp(`^${esc(fileKey(flipped.ns, flipped.id))} at ${esc(shardUrl(flipped))} has SHA-256 [0-9a-f]{64}, the bake says ${flipped.sha256.slice(0, 32)}`));
    await rejects(bake.file(cut.ns, cut.id), 'integrity', new RegExp(`at ${esc(shardUrl(cut))} is ${cut.size - 1} bytes, the bake says ${cut.size}`));
    await rejects(bake.fileByLink(unlinked.ns, unlinked.id), 'http', /^HTTP 404 Not Found fetching link of .* from http:\/\/127\.0\.0\.1:\d+\/shards\//);
    await rejects(bake.bootPack(), 'integrity', /^boot pack at http:\/\/127\.0\.0\.1:\d+\/boot\.qfa has SHA-256 [0-9a-f]{64}, manifest\.json says [0-9a-f]{64}$/);
    await rejects(bake.file(portalFile.ns, portalFile.id), 'integrity', /^catalog of eor\/portal at http:\/\/127\.0\.0\.1:\d+\/manifest\/eor-portal\.bin: CRC-32 mismatch/);
    // Undamaged files of the same bake still read.
    const good = truth.byNs.get('eor/cell')[3];
    assert.equal(sha256((await bake.file(good.ns, good.id)).bytes), good.sha256);

    // A shard longer than the catalog says is cut off while it arrives.
    const longer = truth.byNs.get('eor/cell')[4];
    await fsp.appendFile(shardPath(longer), Buffer.alloc(10));
    await rejects(bake.file(longer.ns, longer.id), 'integrity', new RegExp(`is ${longer.size + 10} bytes, expected ${longer.size}$`));
  });

  test('failing servers: missing manifest, HTTP errors, dropped connections, nothing listening', async () => {
    await rejects(openBake(`${v2.url}nowhere/`), 'http', /^HTTP 404 Not Found fetching manifest\.json from http:\/\/127\.0\.0\.1:\d+\/nowhere\/manifest\.json$/);
    const bake = await openBake(failing.url, { retryDelayMs: 10, pin: false });
    await rejects(bake.catalog('eor/cell'), 'http', /^HTTP 500 Internal Server Error fetching catalog of eor\/cell from http:\/\/127\.0\.0\.1:\d+\/manifest\/eor-cell\.bin$/);
    await rejects(bake.bootPack(), 'network', /^network error reading boot pack from http:\/\/127\.0\.0\.1:\d+\/boot\.qfa: /);
    // A 5xx is tried three times; a later call asks again instead of keeping the error.
    assert.equal(cellCatalogRequests, 3);
    await rejects(bake.catalog('eor/cell'), 'http', /HTTP 500/);
    assert.equal(cellCatalogRequests, 6);
    // Without a catalog template the catalogs cannot be located: said so, not guessed.
    const untemplated = await openBake(`${failing.url}untemplated/manifest.json`);
    assert.equal(untemplated.baseUrl, `${failing.url}untemplated/`);
    await rejects(untemplated.catalog('eor/cell'), 'format', /^manifest\.json at http:\/\/127\.0\.0\.1:\d+\/untemplated\/manifest\.json has no catalog_url_template \(null\): catalogs cannot be located$/);
    const scripted = await openBake(`${failing.url}scripted/`);
    assert.throws(() => scripted.shardUrl('ab'.repeat(16)), (e) => e.kind === 'format' && e.message === `shard URL "javascript:alert(${'ab'.repeat(16)})" resolves to a javascript: URL, expected http or https`);
    // A port nobody listens on: the one of a server just closed.
    const gone = await serve(fx.v2);
    await gone.close();
    await rejects(openBake(gone.url), 'network', new RegExp(`^network error fetching manifest\\.json from ${gone.url.replace(/[.]/g, '\\.')}manifest\\.json: `));
  });
});
