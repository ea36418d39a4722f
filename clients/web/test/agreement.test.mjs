// The reader and `pak-slicer verify` agree: one table of damaged catalogs and manifests, each case
// written into a copy of the small bake, judged by `verify --json` (the program of this build) and
// by the reader over HTTP, and both verdicts compared with the code the table expects (null: the
// file is accepted).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openBake, PakError } from '../pak-reader.js';
import { copyBake, fixtures, leb128, reseal, sealCatalog, serve, truthFromV1, u32le, writeCatalog } from './support.mjs';

const fx = fixtures();
const truth = truthFromV1(fx.smallV1);
const ns = 'eor/local';
const catalogRel = path.join('manifest', 'eor-local.bin');
const good = readFileSync(path.join(fx.smallV2, catalogRel));
const manifestText = readFileSync(path.join(fx.smallV2, 'manifest.json'), 'utf8');
const manifest = JSON.parse(manifestText);
const entries = truth.byNs.get(ns).map((f) => ({ id: f.id, size: f.size, digest: Buffer.from(f.sha256.slice(0, 32), 'hex') }));

/** The records of `entries` with entry k's size written in `width` LEB128 bytes (non-minimal). */
function paddedSize(k, width) {
  const body = [0x51, 0x46, 0x4e, 0x53, 1, 0, 0, 0, ...u32le(entries.length), 0, 0, 0, 0];
  let prev = 0;
  entries.forEach((e, i) => {
    let size = leb128(e.size);
    if (i === k) {
      size = size.map((b) => b | 0x80);
      while (size.length < width - 1) size.push(0x80);
      size.push(0x00);
    }
    body.push(...leb128(e.id - prev), ...e.digest, ...size);
    prev = e.id;
  });
  return sealCatalog(Uint8Array.from(body));
}
const set = (bytes, at, values) => {
  const b = Uint8Array.from(bytes);
  b.set(values, at);
  return b;
};
const withDoc = (change) => {
  const doc = structuredClone(manifest);
  change(doc);
  return JSON.stringify(doc);
};

/** [name, catalog bytes, the code of both]: the catalog of eor/local. */
const catalogCases = [
  ['the catalog as baked', good, null],
  ['a size in 10 bytes (non-minimal, within 64 bits)', paddedSize(0, 10), null],
  ['a size in 11 bytes (overlong)', paddedSize(0, 11), 'bad-catalog'],
  ['a size in 202 bytes (overlong)', paddedSize(0, 202), 'bad-catalog'],
  ['flag 1 and no records', writeCatalog([], { flags: 1 }), 'bad-catalog'],
  ['flag 2 with its records', writeCatalog(entries, { flags: 2 }), 'bad-catalog'],
  ['a flipped byte in a record', set(good, 40, [good[40] ^ 1]), 'bad-catalog-crc'],
  ['a wrong magic and a stale CRC', set(good, 0, [0x51, 0x46, 0x4e, 0x54]), 'bad-catalog-crc'],
  ['a wrong magic, resealed', reseal(set(good, 0, [0x51, 0x46, 0x4e, 0x54])), 'bad-catalog'],
  ['version 2', reseal(set(good, 4, [2])), 'bad-catalog'],
  ['cut short by one byte', good.subarray(0, good.length - 1), 'bad-catalog'],
  ['an empty file', new Uint8Array(0), 'bad-catalog'],
  ['count one too high', reseal(set(good, 8, u32le(entries.length + 1))), 'bad-catalog'],
  ['count one too low', reseal(set(good, 8, u32le(entries.length - 1))), 'bad-catalog'],
  ['an id listed twice', writeCatalog([...entries.slice(0, 2), entries[1], ...entries.slice(2)]), 'bad-catalog'],
];

/** [name, manifest.json text, the code of both]. */
const manifestCases = [
  ['the manifest as baked', manifestText, null],
  ['an unknown field', withDoc((d) => (d.extra = 1)), null],
  ['no catalog template (null)', withDoc((d) => (d.catalog_url_template = null)), null],
  ['version 3', withDoc((d) => (d.version = 3)), 'bad-manifest'],
  ['catalog_version 2', withDoc((d) => (d.catalog_version = 2)), 'bad-manifest'],
  ['an upper-case boot pack digest', withDoc((d) => (d.boot_pack.sha256 = d.boot_pack.sha256.toUpperCase())), 'bad-manifest'],
  ['a negative boot pack size', withDoc((d) => (d.boot_pack.size = -1)), 'bad-manifest'],
  ['a boot pack size as text', withDoc((d) => (d.boot_pack.size = String(d.boot_pack.size))), 'bad-manifest'],
  ['no source', withDoc((d) => delete d.source), 'bad-manifest'],
  ['generated_at a number', withDoc((d) => (d.generated_at = 5)), 'bad-manifest'],
  ['a namespace listed twice', withDoc((d) => d.namespaces.push(d.namespaces[0])), 'bad-manifest'],
  ['an empty namespace', withDoc((d) => d.namespaces.push('')), 'bad-manifest'],
  ['a namespace of 33 bytes', withDoc((d) => d.namespaces.push('x'.repeat(33))), 'bad-manifest'],
  ['a shard template without {sha256}', withDoc((d) => (d.shard_url_template = 'shards/x.bin')), 'bad-manifest'],
  ['not JSON', '{', 'bad-manifest'],
  ['bytes after the document', `${manifestText}x`, 'bad-manifest'],
  ['a byte order mark', `\ufeff${manifestText}`, 'bad-manifest'],
];

/** The code `verify` gives `file` (the first error at that path), or null. @param {string} dir @param {string} file */
function verifyCode(dir, file) {
  const r = spawnSync(process.env.PAK_SLICER, ['verify', '--json', dir], { encoding: 'utf8' });
  assert.ok(r.status === 0 || r.status === 1, `verify exited with ${r.status}: ${r.stderr}`);
  const findings = r.stdout.trim().split('\n').map((l) => JSON.parse(l)).filter((f) => f.severity === 'error');
  return findings.find((f) => f.path === file)?.code ?? null;
}

/** The code of the reader's verdict, as the page names it. @param {unknown} e */
function readerCode(e) {
  assert.ok(e instanceof PakError, String(e));
  if (e.subject === 'catalog') return e.kind === 'integrity' ? 'bad-catalog-crc' : e.kind === 'format' ? 'bad-catalog' : `catalog ${e.kind}`;
  if (e.subject === 'manifest') return e.kind === 'format' ? 'bad-manifest' : `manifest ${e.kind}`;
  return `${e.subject} ${e.kind}`;
}

describe('the reader and verify, one table', () => {
  let dir;
  let server;
  before(async () => {
    dir = await copyBake(fx.smallV2, path.join(fx.work, 'agreement'));
    server = await serve(dir);
  });
  after(async () => {
    await server?.close();
  });

  test('catalogs', async () => {
    for (const [name, bytes, code] of catalogCases) {
      writeFileSync(path.join(dir, catalogRel), bytes);
      assert.equal(verifyCode(dir, 'manifest/eor-local.bin'), code, `verify: ${name}`);
      const bake = await openBake(server.url, { pin: false });
      const got = await bake.catalog(ns).then((c) => {
        assert.equal(c.length, entries.length, name);
        return null;
      }, readerCode);
      assert.equal(got, code, `reader: ${name}`);
    }
    writeFileSync(path.join(dir, catalogRel), good);
  });

  test('manifests', async () => {
    for (const [name, text, code] of manifestCases) {
      writeFileSync(path.join(dir, 'manifest.json'), text);
      assert.equal(verifyCode(dir, 'manifest.json'), code, `verify: ${name}`);
      const got = await openBake(server.url, { pin: false }).then(() => null, readerCode);
      assert.equal(got, code, `reader: ${name}`);
    }
    writeFileSync(path.join(dir, 'manifest.json'), manifestText);
  });
});
