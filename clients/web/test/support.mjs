// Shared pieces of the web reader's tests: the fixture paths, the truth taken from the schema-1
// bake (which lists every file with its full SHA-256), a static HTTP server on the loopback
// address, a catalog writer for synthetic catalogs, and the generation record of a bake folder
// (written and pruned here as the bake writes and prunes it).
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes, webcrypto } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync, promises as fsp } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { Archive, crc32, decodeCatalog, PakError } from '../pak-reader.js';

// node 18 has Web Crypto only as node:crypto's webcrypto; the reader looks for crypto.subtle.
if (!globalThis.crypto?.subtle) globalThis.crypto = webcrypto;

export const here = path.dirname(fileURLToPath(import.meta.url));
export const webDir = path.resolve(here, '..');

/** The folder the fixture step wrote into, checked to hold the bakes and the world. */
export function fixtures() {
  const work = process.env.PAK_WEB_WORK;
  if (!work) throw new Error('PAK_WEB_WORK is not set: run these tests through ctest (ctest -R web)');
  const f = {
    work,
    world: path.join(work, 'world'),
    worldQfa: path.join(work, 'world', 'world.qfa'),
    v2: path.join(work, 'bake-v2'),
    v1: path.join(work, 'bake-v1'),
    v2next: path.join(work, 'bake-v2-next'),
    smallV2: path.join(work, 'bake-small-v2'),
    smallV1: path.join(work, 'bake-small-v1'),
    smallV2next: path.join(work, 'bake-small-v2-next'),
  };
  for (const p of [f.worldQfa, f.v2, f.v1, f.v2next, f.smallV2, f.smallV1, f.smallV2next].map((d) => (d === f.worldQfa ? d : path.join(d, 'manifest.json'))))
    if (!existsSync(p)) throw new Error(`fixture ${p} is missing: run the web_fixtures test first (ctest -R web)`);
  return f;
}

/** Hex SHA-256 of bytes, by node's own crypto (not the reader's path). */
export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

/**
 * What the schema-1 bake says about every file: "label:0xID" -> { ns, id, sha256, size, url },
 * and its boot pack's covers.
 */
export function truthFromV1(v1Dir) {
  const doc = JSON.parse(readFileSync(path.join(v1Dir, 'manifest.json'), 'utf8'));
  const files = new Map();
  for (const [key, e] of Object.entries(doc.shards)) {
    const m = /^(.+):0x([0-9A-F]{8})$/.exec(key);
    files.set(key, { ns: m[1], id: parseInt(m[2], 16), ...e });
  }
  /** Namespace -> its files ascending by id. */
  const byNs = new Map();
  for (const f of files.values()) {
    if (!byNs.has(f.ns)) byNs.set(f.ns, []);
    byNs.get(f.ns).push(f);
  }
  for (const list of byNs.values()) list.sort((a, b) => a.id - b.id);
  const shardBytes = (key) => readFileSync(path.join(v1Dir, files.get(key).url));
  return { doc, files, byNs, covers: doc.boot_pack.covers, shardBytes };
}

/** Unsigned LEB128 of a non-negative integer below 2^53. */
export function leb128(value) {
  const out = [];
  while (value >= 0x80) {
    out.push((value % 128) | 0x80);
    value = Math.floor(value / 128);
  }
  out.push(value);
  return out;
}

/**
 * A catalog file of these entries ({ id, size, digest: 16 bytes }), in the given order, with a
 * correct CRC-32 and trailer. `count` overrides the header's entry count, `flags` its flags.
 */
export function writeCatalog(entries, { count = entries.length, flags = 0, version = 1 } = {}) {
  const body = [0x51, 0x46, 0x4e, 0x53, version, flags, 0, 0, ...u32le(count), 0, 0, 0, 0];
  let prev = 0;
  for (const e of entries) {
    body.push(...leb128(e.id - prev), ...e.digest, ...leb128(e.size));
    prev = e.id;
  }
  return sealCatalog(Uint8Array.from(body));
}

/** Appends CRC-32 and trailer to a catalog body. */
export function sealCatalog(body) {
  const out = new Uint8Array(body.length + 8);
  out.set(body);
  new DataView(out.buffer).setUint32(body.length, crc32(body), true);
  out.set([0x53, 0x4e, 0x46, 0x51], body.length + 4);
  return out;
}

/** A catalog of `count` entries with ascending random ids, sizes and digests; ids are returned. */
export function randomCatalog(count) {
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

/** Recomputes the CRC-32 of a catalog whose body was edited, so the later checks are reached. */
export const reseal = (bytes) => sealCatalog(bytes.subarray(0, bytes.length - 8));

export const u32le = (v) => [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, v >>> 24];

const TYPES = { '.json': 'application/json', '.js': 'text/javascript', '.mjs': 'text/javascript', '.html': 'text/html' };

/**
 * Serves `root` on 127.0.0.1 on a free port. `hooks[urlPath]`, when given, handles that path
 * itself (req, res) to simulate a failing server.
 * @returns {Promise<{ url: string, close: () => Promise<void> }>}
 */
export async function serve(root, hooks = {}) {
  const server = http.createServer(async (req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (hooks[p]) return hooks[p](req, res);
    const file = path.join(root, p);
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const data = await fsp.readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'content-length': data.length });
      res.end(data);
    } catch {
      res.writeHead(404).end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    server,
    url: `http://127.0.0.1:${port}/`,
    close: () => {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

/** Copies a bake (links as links) into a fresh folder for damaging. */
export async function copyBake(from, to) {
  await fsp.rm(to, { recursive: true, force: true });
  execFileSync('cp', ['-a', from, to]);
  return to;
}

/**
 * A QFA archive of the entries of `source` (an archive's bytes) that `keep(entry)` accepts, in
 * the source's order (so still sorted by namespace and id): a small world for the tests that read
 * every file, baked by the same program as the demo world.
 * @param {Uint8Array} source @param {(e: import('../pak-reader.js').ArchiveEntry) => boolean} keep
 */
export function subsetArchive(source, keep) {
  const a = new Archive(source);
  const kept = a.entries().filter(keep);
  const spans = [];
  for (const [i, e] of kept.entries()) {
    if (spans.length === 0 || spans[spans.length - 1].namespace !== e.namespace) spans.push({ namespace: e.namespace, start: i, count: 0 });
    spans[spans.length - 1].count++;
  }
  const dataBytes = kept.reduce((n, e) => n + e.compSize, 0);
  const metaSize = 4 + 40 * spans.length;
  const indexOffset = 24 + dataBytes + metaSize;
  const out = new Uint8Array(indexOffset + 60 * kept.length);
  const dv = new DataView(out.buffer);
  out.set([0x51, 0x46, 0x41, 0x00]);
  dv.setUint32(4, 2, true);
  dv.setUint32(8, kept.length, true);
  dv.setBigUint64(12, BigInt(indexOffset), true);
  dv.setUint32(20, metaSize, true);
  let at = 24;
  const offsets = kept.map((e) => {
    out.set(source.subarray(e.offset, e.offset + e.compSize), at);
    at += e.compSize;
    return at - e.compSize;
  });
  dv.setUint32(at, spans.length, true);
  spans.forEach((s, k) => {
    const r = at + 4 + 40 * k;
    out.set(new TextEncoder().encode(s.namespace), r);
    dv.setUint32(r + 32, s.start, true);
    dv.setUint32(r + 36, s.count, true);
  });
  kept.forEach((e, i) => {
    const r = indexOffset + 60 * i;
    out.set(source.subarray(a.indexOffset + 60 * e.index, a.indexOffset + 60 * e.index + 60), r);
    dv.setBigUint64(r + 40, BigInt(offsets[i]), true);
  });
  return out;
}

/** Asserts that `promise` rejects with a PakError of `kind` whose message matches every pattern. */
export async function rejects(promise, kind, ...patterns) {
  let err;
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof PakError, String(e));
    assert.equal(e.kind, kind, e.message);
    for (const p of patterns) assert.match(e.message, p);
    err = e;
    return true;
  });
  return err;
}

/** The path of bytes stored by their contents in a bake: shards/{p2}/{first 32 hex digits}.bin. */
export const contentName = (digest) => `shards/${digest.slice(0, 2)}/${digest.slice(0, 32)}.bin`;

/**
 * Records the publication standing in a schema-2 bake folder as a generation, as the bake does:
 * its manifest.json, catalogs and boot.qfa stored by their contents, its index
 * generations/{m}.json, and generations.json listing it before every earlier generation whose
 * index is still there. A manifest identical to the current generation's is that generation.
 * Returns the generation's number and index.
 */
export function recordGeneration(dir) {
  const read = (p) => readFileSync(path.join(dir, p));
  const store = (bytes) => {
    const digest = sha256(bytes);
    const p = contentName(digest);
    const file = path.join(dir, p);
    if (!existsSync(file)) {
      mkdirSync(path.dirname(file), { recursive: true });
      writeFileSync(file, bytes);
    }
    return { sha256: digest, size: bytes.length, path: p };
  };
  const manifestBytes = read('manifest.json');
  const doc = JSON.parse(manifestBytes.toString('utf8'));
  const m = sha256(manifestBytes);
  const historyFile = path.join(dir, 'generations.json');
  const history = existsSync(historyFile) ? JSON.parse(readFileSync(historyFile, 'utf8')) : { generations: [] };
  const held = history.generations.filter((g) => existsSync(path.join(dir, g.index)));
  const indexPath = `generations/${m.slice(0, 32)}.json`;
  if (held[0]?.manifest_sha256 === m) return { number: held[0].generation, index: JSON.parse(read(indexPath).toString('utf8')) };
  const number = 1 + Math.max(0, ...history.generations.map((g) => g.generation));
  const index = {
    format: 'pak-slicer-generation',
    version: 1,
    generation: number,
    published_at: doc.generated_at,
    manifest: store(manifestBytes),
    boot_pack: store(read('boot.qfa')),
    catalogs: doc.namespaces.map((ns) => {
      const slug = ns.replaceAll('/', '-');
      return { namespace: ns, slug, ...store(read(`manifest/${slug}.bin`)) };
    }),
  };
  mkdirSync(path.join(dir, 'generations'), { recursive: true });
  writeFileSync(path.join(dir, indexPath), JSON.stringify(index));
  const entry = { generation: number, published_at: doc.generated_at, manifest_sha256: m, index: indexPath };
  writeFileSync(historyFile, JSON.stringify({ format: 'pak-slicer-generations', version: 1, current: number, generations: [entry, ...held] }));
  return { number, index };
}

/**
 * Publishes the bake in `from` over the folder `dir` as the tool re-run on it would: its shards
 * added (old ones stay until a prune), its links and root files in place, then its generation.
 */
export function deployGeneration(from, dir) {
  const rootFiles = ['manifest.json', 'boot.qfa', 'manifest'];
  const doc = JSON.parse(readFileSync(path.join(from, 'manifest.json'), 'utf8'));
  const links = doc.namespaces.map((ns) => path.join(dir, 'shards', ns.replaceAll('/', '-')));
  // cp, not fs.cp: node's copy of thousands of files and links takes many times longer.
  // A publication writes its root files when it happens. cp -a keeps the times of the bake copied
  // from, and two fixture bakes made within one second would give a changed file the time and
  // size (so nginx's ETag and Last-Modified) of the one a browser cached: a second later than the
  // root files they replace, as a real deploy gives them.
  const before = statSync(path.join(dir, 'manifest.json')).mtimeMs / 1000;
  execFileSync('rm', ['-rf', ...links, ...rootFiles.map((n) => path.join(dir, n))]);
  execFileSync('cp', ['-a', path.join(from, 'shards'), dir]);
  execFileSync('cp', ['-a', ...rootFiles.map((n) => path.join(from, n)), dir]);
  const at = Math.max(Date.now() / 1000, Math.floor(before) + 1);
  const catalogs = readdirSync(path.join(dir, 'manifest')).map((n) => path.join('manifest', n));
  for (const n of ['manifest.json', 'boot.qfa', ...catalogs]) utimesSync(path.join(dir, n), at, at);
  return recordGeneration(dir);
}

/**
 * Forgets a generation as `prune` does: its index first, then what no other generation still held
 * reaches (its root files' copies, the shards of its catalogs). Returns the paths removed.
 */
export function forgetGeneration(dir, number) {
  const history = JSON.parse(readFileSync(path.join(dir, 'generations.json'), 'utf8'));
  const indexOf = (g) => JSON.parse(readFileSync(path.join(dir, g.index), 'utf8'));
  /** Every path a generation's index reaches. */
  const reached = (index) => {
    const paths = new Set([index.manifest.path, index.boot_pack.path]);
    for (const c of index.catalogs) {
      paths.add(c.path);
      const cat = decodeCatalog(readFileSync(path.join(dir, c.path)), { namespace: c.namespace });
      for (let i = 0; i < cat.length; i++) paths.add(contentName(cat.digestHex(i)));
    }
    return paths;
  };
  const target = history.generations.find((g) => g.generation === number);
  const others = history.generations.filter((g) => g !== target && existsSync(path.join(dir, g.index)));
  const kept = new Set(others.flatMap((g) => [...reached(indexOf(g))]));
  const gone = [...reached(indexOf(target))].filter((p) => !kept.has(p));
  rmSync(path.join(dir, target.index));
  for (const p of gone) rmSync(path.join(dir, p), { force: true });
  return [target.index, ...gone];
}
