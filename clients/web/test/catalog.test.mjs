// Catalog decoding: real catalogs of a schema-2 bake against the schema-1 listing of the same
// world, the CRC-32, record edge cases, and damaged catalogs.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { crc32, decodeCatalog, PakError } from '../pak-reader.js';
import { fixtures, reseal, sealCatalog, truthFromV1, writeCatalog, u32le } from './support.mjs';

const fx = fixtures();
const truth = truthFromV1(fx.v1);
const v2manifest = JSON.parse(readFileSync(path.join(fx.v2, 'manifest.json'), 'utf8'));
const slug = (ns) => ns.replaceAll('/', '-');
const catalogBytes = (ns) => new Uint8Array(readFileSync(path.join(fx.v2, 'manifest', `${slug(ns)}.bin`)));
const digestOf = (sha256) => Uint8Array.from(Buffer.from(sha256.slice(0, 32), 'hex'));

test('crc32 matches a plain bit-by-bit CRC-32 and the standard check values', () => {
  const bitwise = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) {
      c ^= b;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
    return (c ^ 0xffffffff) >>> 0;
  };
  const enc = (s) => new TextEncoder().encode(s);
  assert.equal(crc32(enc('123456789')), 0xcbf43926);
  assert.equal(crc32(new Uint8Array(0)), 0);
  // Every length from 0 to 40 covers each tail length after the eight-byte steps.
  const random = Uint8Array.from({ length: 4099 }, (_, i) => (i * 2654435761) >>> 24);
  for (let n = 0; n <= 40; n++) assert.equal(crc32(random.subarray(0, n)), bitwise(random.subarray(0, n)), `length ${n}`);
  assert.equal(crc32(random), bitwise(random));
  assert.equal(crc32(random.subarray(3)), bitwise(random.subarray(3)), 'unaligned view');
});

test('every catalog of the bake decodes to what the schema-1 listing says', () => {
  assert.deepEqual(v2manifest.namespaces, [...truth.byNs.keys()].sort());
  assert.ok(v2manifest.namespaces.length >= 3);
  for (const ns of v2manifest.namespaces) {
    const cat = decodeCatalog(catalogBytes(ns), { namespace: ns });
    const want = truth.byNs.get(ns);
    assert.equal(cat.length, want.length, ns);
    for (let i = 0; i < want.length; i++) {
      assert.equal(cat.ids[i], want[i].id);
      assert.equal(cat.sizes[i], want[i].size);
      assert.equal(cat.digestHex(i), want[i].sha256.slice(0, 32));
    }
    assert.equal(cat.totalBytes(), want.reduce((s, f) => s + f.size, 0));
    // Binary search finds every id, and nothing between or around them.
    for (const [i, f] of want.entries()) assert.equal(cat.indexOf(f.id), i);
    assert.equal(cat.indexOf(want[0].id - 1), want[0].id === 0 ? 0 : -1);
    assert.equal(cat.indexOf(want.at(-1).id + 1), -1);
    assert.equal(cat.lookup(want[1].id).digest, want[1].sha256.slice(0, 32));
  }
});

test('the test writer reproduces a real catalog byte for byte', () => {
  // So synthetic catalogs below are in the tool's own encoding.
  const ns = v2manifest.namespaces[0];
  const want = truth.byNs.get(ns).map((f) => ({ id: f.id, size: f.size, digest: digestOf(f.sha256) }));
  assert.deepEqual(writeCatalog(want), catalogBytes(ns));
});

test('record edge cases decode exactly', () => {
  const d = (n) => Uint8Array.from({ length: 16 }, (_, k) => (n * 16 + k) & 0xff);
  const entries = [
    { id: 0, size: 0, digest: d(1) },
    { id: 1, size: 127, digest: d(2) },
    { id: 127, size: 128, digest: d(3) },
    { id: 0x0e000002, size: 300, digest: d(4) },
    { id: 0xfffffffe, size: 2 ** 32, digest: d(5) },
    { id: 0xffffffff, size: Number.MAX_SAFE_INTEGER, digest: d(6) },
  ];
  const cat = decodeCatalog(writeCatalog(entries));
  assert.deepEqual([...cat.ids], entries.map((e) => e.id));
  assert.deepEqual([...cat.sizes], entries.map((e) => e.size));
  entries.forEach((e, i) => assert.equal(cat.digestHex(i), Buffer.from(e.digest).toString('hex')));
  assert.equal(cat.indexOf(0), 0);
  assert.equal(cat.indexOf(0xffffffff), 5);
  assert.equal(cat.indexOf(2), -1);

  const empty = decodeCatalog(writeCatalog([]));
  assert.equal(empty.length, 0);
  assert.equal(empty.indexOf(0), -1);
  assert.equal(writeCatalog([], { flags: 1 }).length, 24);
  // `verify` refuses any flag, records or not: so does the reader.
  assert.throws(() => decodeCatalog(writeCatalog([], { flags: 1 })), (e) => e.kind === 'format' && /unsupported flags 0x01/.test(e.message));
});

test('damaged catalogs fail with a message naming the fault', () => {
  const ns = 'eor/portal';
  const good = catalogBytes(ns);
  const url = 'http://127.0.0.1/manifest/eor-portal.bin';
  const set = (bytes, at, values) => {
    const b = bytes.slice();
    b.set(values, at);
    return b;
  };
  const one = [{ id: 1, size: 1, digest: new Uint8Array(16) }];
  const zeros16 = new Array(16).fill(0);
  // A sealed catalog of a header declaring `count` entries and these record bytes.
  const raw = (count, records) => sealCatalog(Uint8Array.from([0x51, 0x46, 0x4e, 0x53, 1, 0, 0, 0, ...u32le(count), 0, 0, 0, 0, ...records]));
  const cases = [
    ['shorter than an empty catalog', good.subarray(0, 23), 'format', /23 bytes, shorter than the 24/],
    ['cut short (trailer gone)', good.subarray(0, good.length - 1), 'format', /bad trailer .*cut short/],
    ['bytes appended', Uint8Array.from([...good, 0]), 'format', /bad trailer/],
    ['a flipped byte in a record', set(good, 40, [good[40] ^ 0x01]), 'integrity', /CRC-32 mismatch: stored 0x[0-9A-F]{8}, computed 0x[0-9A-F]{8}/],
    ['a flipped byte in the checksum', set(good, good.length - 8, [good[good.length - 8] ^ 0x80]), 'integrity', /CRC-32 mismatch/],
    ['wrong magic', reseal(set(good, 0, [0x51, 0x46, 0x4e, 0x54])), 'format', /bad magic 51464e54, expected "QFNS"/],
    ['version 2', reseal(set(good, 4, [2])), 'format', /unsupported catalog version 2, expected 1/],
    ['count beyond what the bytes can hold', reseal(set(good, 8, u32le(0xffffffff))), 'format', /header declares 4294967295 entries, which need at least/],
    ['count one too high', reseal(set(good, 8, u32le(truth.byNs.get(ns).length + 1))), 'format', /runs past the end of the records/],
    ['count one too low', reseal(set(good, 8, u32le(truth.byNs.get(ns).length - 1))), 'format', /bytes left between the last of \d+ records and the checksum/],
    ['full-digest records', writeCatalog(one, { flags: 1 }), 'format', /unsupported flags 0x01 \(flag 1, full 32-byte digests, is not supported/],
    ['a size of 202 bytes (overlong)', raw(1, [0x01, ...zeros16, ...new Array(201).fill(0x80), 0x00]), 'format', /record 0: size longer than 10 bytes \(overlong\)/],
    ['wrong magic and a bad CRC: the CRC is named first', set(good, 0, [0x51, 0x46, 0x4e, 0x54]), 'integrity', /CRC-32 mismatch/],
    ['file id past 2^32', writeCatalog([{ id: 0xffffffff, size: 1, digest: new Uint8Array(16) }, { id: 0x100000000, size: 1, digest: new Uint8Array(16) }]), 'format', /record 1: file id 4294967296 does not fit in 32 bits/],
    ['a delta of six bytes', raw(1, [0x80, 0x80, 0x80, 0x80, 0x80, 0x00, ...zeros16, 0]), 'format', /record 0: file id delta longer than 5 bytes/],
    ['a size past 2^53', writeCatalog([{ id: 1, size: 2 ** 53, digest: new Uint8Array(16) }]), 'format', /record 0: size exceeds 2\^53 - 1 bytes/],
    ['a size cut short', raw(1, [0x01, ...zeros16, 0x80, 0x80]), 'format', /record 0 is cut short in its size/],
    ['a digest cut short', raw(2, [0x01, ...zeros16, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, ...zeros16.slice(1)]), 'format', /record 1 runs past the end/],
  ];
  for (const [name, bytes, kind, message] of cases) {
    assert.throws(
      () => decodeCatalog(bytes, { namespace: ns, url }),
      (e) => {
        assert.ok(e instanceof PakError, name);
        assert.equal(e.kind, kind, `${name}: ${e.message}`);
        assert.match(e.message, message, name);
        assert.ok(e.message.startsWith(`catalog of ${ns} at ${url}: `), `${name}: ${e.message}`);
        return true;
      },
      name,
    );
  }
});

test('catalogs of the bake are the ones the manifest lists', () => {
  const files = readdirSync(path.join(fx.v2, 'manifest')).sort();
  assert.deepEqual(files, v2manifest.namespaces.map((ns) => `${slug(ns)}.bin`).sort());
});
