// Archive reading: the boot pack and the world archive written by the project's programs against
// the schema-1 listing, the open-time checks on damaged copies, and zstd decoding bounds.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Archive, decompressZstd, fileKey, PakError, QFA_FLAG_ZSTD } from '../pak-reader.js';
import { fixtures, sha256, truthFromV1, u32le } from './support.mjs';

const fx = fixtures();
const truth = truthFromV1(fx.v1);
const bootBytes = new Uint8Array(readFileSync(path.join(fx.v2, 'boot.qfa')));

/** Header fields and index positions read straight from the bytes, not through the reader. */
function layout(bytes) {
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const entryCount = dv.getUint32(8, true);
  const indexOffset = Number(dv.getBigUint64(12, true));
  const metadataSize = dv.getUint32(20, true);
  const entryAt = (i) => indexOffset + 60 * i;
  return { dv, entryCount, indexOffset, metadataSize, metaOffset: indexOffset - metadataSize, entryAt };
}

test('the world archive holds every file of the bake, byte for byte', () => {
  const bytes = new Uint8Array(readFileSync(fx.worldQfa));
  const a = new Archive(bytes, { url: 'world.qfa' });
  assert.equal(a.entryCount, truth.files.size);
  assert.deepEqual(a.namespaces, [...truth.byNs.keys()].sort());
  let compressed = 0;
  for (const e of a.entries()) {
    const key = fileKey(e.namespace, e.fileId);
    const want = truth.files.get(key);
    assert.ok(want, `${key} is in the listing`);
    const data = a.readEntry(e);
    assert.equal(data.length, want.size, key);
    assert.equal(sha256(data), want.sha256, key);
    if (e.flags & QFA_FLAG_ZSTD) compressed++;
  }
  assert.ok(compressed > 0 && compressed < a.entryCount, `both stored forms occur (${compressed} of ${a.entryCount} compressed)`);
});

test('the boot pack holds exactly the covered files, found by namespace and id', () => {
  const a = new Archive(bootBytes, { url: 'boot.qfa' });
  const keys = a.entries().map((e) => fileKey(e.namespace, e.fileId));
  assert.deepEqual(new Set(keys), new Set(truth.covers));
  assert.equal(keys.length, truth.covers.length);
  for (const key of truth.covers) {
    const f = truth.files.get(key);
    const data = a.read(f.ns, f.id);
    assert.deepEqual(Buffer.from(data), truth.shardBytes(key), key);
  }
  // Absent files: an id not in the span, ids around it, a namespace without a span.
  const portal = truth.byNs.get('eor/portal');
  const missing = portal.find((f) => !truth.covers.includes(fileKey(f.ns, f.id)));
  assert.equal(a.find('eor/portal', missing.id), null);
  assert.equal(a.find('eor/portal', 0), null);
  assert.equal(a.find('eor/portal', 0xffffffff), null);
  assert.equal(a.find('eor/nothing', 0x0e000002), null);
  assert.equal(a.find('eor', 0x0e000002), null, 'a label that is a prefix of another');
  assert.throws(() => a.read('eor/portal', missing.id), (e) => e.kind === 'not-found' && e.message.includes(fileKey('eor/portal', missing.id)));
  assert.throws(() => a.find('', 1), (e) => e.kind === 'usage' && /invalid namespace label ""/.test(e.message));
  assert.throws(() => a.find('x'.repeat(33), 1), (e) => e.kind === 'usage');
});

test('small archives at the limits of the format open', () => {
  // An empty archive as the writer makes it: header, a namespace count of 0, no index.
  const empty = Uint8Array.from([0x51, 0x46, 0x41, 0, ...u32le(2), ...u32le(0), ...u32le(28), 0, 0, 0, 0, ...u32le(4), ...u32le(0)]);
  const a = new Archive(empty);
  assert.equal(a.entryCount, 0);
  assert.deepEqual(a.namespaces, []);
  assert.equal(a.find('eor/portal', 1), null);
  // No metadata at all, index at 24, trailing bytes after it.
  const bare = Uint8Array.from([0x51, 0x46, 0x41, 0, ...u32le(2), ...u32le(0), ...u32le(24), 0, 0, 0, 0, ...u32le(0), 9, 9]);
  assert.equal(new Archive(bare).entryCount, 0);
});

test('damaged archives fail with the fault named', () => {
  const L = layout(bootBytes);
  const entries = new Archive(bootBytes).entries();
  const zi = entries.findIndex((e) => e.flags & QFA_FLAG_ZSTD);
  const ri = entries.findIndex((e) => !(e.flags & QFA_FLAG_ZSTD) && e.size > 0);
  assert.ok(zi >= 0 && ri >= 0, 'the boot pack has compressed and stored entries');
  const z = entries[zi];
  const edit = (fn) => {
    const b = bootBytes.slice();
    fn(new DataView(b.buffer), b);
    return b;
  };
  const nsRecord = (k) => L.metaOffset + 4 + 40 * k;
  // Open-time checks: [name, bytes, message].
  const open = [
    ['shorter than a header', bootBytes.subarray(0, 23), /23 bytes, shorter than the 24-byte header/],
    ['zeros', new Uint8Array(24), /bad magic 00000000, expected "QFA\\0"/],
    ['version 1', edit((d) => d.setUint32(4, 1, true)), /unsupported archive version 1, expected 2/],
    ['version 3', edit((d) => d.setUint32(4, 3, true)), /unsupported archive version 3, expected 2/],
    ['entry count over the index limit', edit((d) => d.setUint32(8, 71582789, true)), /QFA index size overflow$/],
    ['entry count at the index limit', edit((d) => d.setUint32(8, 71582788, true)), /QFA index extends beyond file size \(\d+ > \d+\)/],
    ['index offset near 2^64', edit((d) => d.setBigUint64(12, 2n ** 64n - 30n, true)), /QFA index range overflow$/],
    ['cut by one byte', bootBytes.subarray(0, bootBytes.length - 1), new RegExp(`QFA index extends beyond file size \\(${bootBytes.length} > ${bootBytes.length - 1}\\)`)],
    ['metadata larger than the index offset', edit((d) => d.setUint32(20, L.indexOffset + 1, true)), /QFA metadata offset underflow$/],
    ['metadata reaching into the header', edit((d) => d.setUint32(20, L.indexOffset - 20, true)), /QFA metadata offset 20 is within header area$/],
    ['entries without metadata', edit((d) => d.setUint32(20, 0, true)), /QFA v2 archives with entries must include namespace metadata$/],
    ['namespace count off by one', edit((d) => d.setUint32(L.metaOffset, d.getUint32(L.metaOffset, true) + 1, true)), /QFA metadata size mismatch: header says \d+, metadata contents require \d+/],
    ['namespaces out of order', edit((_, b) => {
      const first = b.slice(nsRecord(0), nsRecord(0) + 32);
      b.copyWithin(nsRecord(0), nsRecord(1), nsRecord(1) + 32);
      b.set(first, nsRecord(1));
    }), /QFA namespace metadata is not strictly sorted$/],
    ['a span not starting at 0', edit((d) => d.setUint32(nsRecord(0) + 32, 1, true)), /QFA namespace metadata is not contiguous: expected start 0, found 1$/],
    ['a span past the entry count', edit((d) => d.setUint32(nsRecord(0) + 36, L.entryCount + 1, true)), /QFA namespace span exceeds total entry count/],
    ['a span overflowing 32 bits', edit((d) => d.setUint32(nsRecord(1) + 36, 0xffffffff, true)), /QFA namespace span overflow$/],
    ['spans short of the entry count', edit((d) => d.setUint32(8, L.entryCount - 1, true)), /QFA namespace (metadata covered \d+ entries but header declares|span exceeds)/],
    ['a label with bytes after its padding', edit((_, b) => { b[nsRecord(0) + 31] = 0x41; }), /namespace record 0: namespace bytes must be zero-padded/],
    ['an empty label', edit((_, b) => { b.fill(0, nsRecord(0), nsRecord(0) + 32); }), /namespace record 0: namespace label cannot be empty/],
    ['a label that is not UTF-8', edit((_, b) => { b[nsRecord(0)] = 0xff; }), /namespace record 0: namespace bytes are not valid UTF-8/],
  ];
  for (const [name, bytes, message] of open) {
    assert.throws(() => new Archive(bytes, { url: 'http://127.0.0.1/boot.qfa', name: 'boot pack' }), (e) => {
      assert.ok(e instanceof PakError, name);
      assert.equal(e.kind, 'format', `${name}: ${e.message}`);
      assert.ok(e.message.startsWith('boot pack at http://127.0.0.1/boot.qfa: '), `${name}: ${e.message}`);
      assert.match(e.message, message, name);
      return true;
    }, name);
  }

  // Checks on reading one entry: [name, bytes, entry position, message].
  const at = (i, off) => L.entryAt(i) + off;
  const read = [
    ['stored range past the end', edit((d) => d.setBigUint64(at(zi, 40), BigInt(bootBytes.length - 1), true)), zi, /range out of bounds: offset \d+ \+ comp_size \d+ > file_len \d+/],
    ['offset near 2^64', edit((d) => d.setBigUint64(at(zi, 40), 2n ** 64n - 1n, true)), zi, /range out of bounds/],
    ['size one more than the frame yields', edit((d) => d.setUint32(at(zi, 48), z.size + 1, true)), zi, new RegExp(`decompressed size mismatch: expected ${z.size + 1}, got ${z.size}`)],
    ['size one less than the frame yields', edit((d) => d.setUint32(at(zi, 48), z.size - 1, true)), zi, /failed to recover compressed file: frames declare \d+ bytes, more than \d+/],
    ['frame cut short', edit((d) => d.setUint32(at(zi, 52), z.compSize - 1, true)), zi, /failed to recover compressed file: .*cut short/],
    ['not a zstd frame', edit((_, b) => { b[z.offset] ^= 0xff; }), zi, /failed to recover compressed file: not a zstd frame/],
    ['stored size differs from size', edit((d) => d.setUint32(at(ri, 52), entries[ri].size - 1, true)), ri, /stored uncompressed with \d+ bytes, but its size is \d+/],
  ];
  for (const [name, bytes, i, message] of read) {
    const a = new Archive(bytes, { name: 'boot pack' });
    const e = a.entryAt(i);
    assert.throws(() => a.read(e.namespace, e.fileId), (err) => {
      assert.equal(err.kind, 'format', `${name}: ${err.message}`);
      assert.ok(err.message.includes(fileKey(e.namespace, e.fileId)), `${name}: ${err.message}`);
      assert.match(err.message, message, name);
      return true;
    }, name);
    // The archive stays usable for other entries.
    const other = entries[i === 0 ? 1 : 0];
    assert.equal(sha256(a.read(other.namespace, other.fileId)), truth.files.get(fileKey(other.namespace, other.fileId)).sha256);
  }
});

test('zstd decoding stays within the entry size and the window bound', (t) => {
  const data = Uint8Array.from({ length: 300000 }, (_, i) => (i % 251) ^ (i >> 9));
  const frame = (fhd, extra, blocks) => Uint8Array.from([0x28, 0xb5, 0x2f, 0xfd, fhd, ...extra, ...blocks]);
  const rawLast = (bytes) => [((bytes.length << 3) | 1) & 0xff, (bytes.length >> 5) & 0xff, (bytes.length >> 13) & 0xff, ...bytes];
  const small = frame(0x20, [3], rawLast([1, 2, 3])); // single segment, content size 3
  const cases = [
    ['a raw frame', small, 3, [1, 2, 3]],
    ['two frames', Uint8Array.from([...small, ...small]), 6, [1, 2, 3, 1, 2, 3]],
    ['a skippable frame before', Uint8Array.from([0x50, 0x2a, 0x4d, 0x18, ...u32le(2), 7, 7, ...small]), 3, [1, 2, 3]],
    ['empty input', new Uint8Array(0), 0, /no zstd frame/],
    ['a window of 2 GiB', frame(0x00, [(21 << 3) | 0], rawLast([1])), 1, /frame window of 2147483648 bytes exceeds the 8388608 allowed/],
    ['more content declared than the size', small, 2, /frames declare 3 bytes, more than 2/],
    ['undeclared content longer than the size', frame(0x00, [0x00], rawLast([1, 2, 3])), 2, /more than 2 bytes of output/],
    ['a dictionary', frame(0x01, [0x00, 5], rawLast([1])), 1, /needs dictionary 5/],
    ['a reserved block type', frame(0x20, [1], [0x07, 0, 0]), 1, /reserved block type/],
    ['trailing garbage', Uint8Array.from([...small, 1, 2]), 3, /2 stray bytes after the last frame/],
  ];
  for (const [name, input, size, want] of cases) {
    if (want instanceof RegExp) assert.throws(() => decompressZstd(input, size), want, name);
    else assert.deepEqual([...decompressZstd(input, size)], want, name);
  }
  // A frame of the zstd command line from standard input: no content size, many blocks.
  if (!existsSync('/usr/bin/zstd')) return t.diagnostic('zstd command not installed: stream frame case not run');
  const streamed = new Uint8Array(execFileSync('/usr/bin/zstd', ['-c', '-q', '-3'], { input: data }));
  assert.equal(streamed[4] >> 6, 0, 'the frame declares no content size');
  assert.deepEqual(Buffer.from(decompressZstd(streamed, data.length)), Buffer.from(data));
  assert.throws(() => decompressZstd(streamed, data.length - 1), /more than 299999 bytes of output/);
});
