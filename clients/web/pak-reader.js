// Reads a pak-slicer bake over HTTP the way a game client does: manifest.json, the namespace
// catalogs, content-addressed shards, the link tree and the boot archive (boot.qfa). Every byte
// handed out has been checked against the bake's own digests; every failure is a PakError. Each
// opened bake has one request scheduler: bounded requests in flight, timeouts, aborts, retries,
// shared requests in flight and a small cache of verified files (docs/browser-reader.md).
//
// Usage:
//   import { openBake } from './pak-reader.js';
//   const bake = await openBake('https://cdn.example/bake/');
//   const file = await bake.file('eor/portal', 0x0e000002);   // { bytes, size, digest, url, ... }
//
// The zstd decoder comes from the `fzstd` package (a browser page maps the bare name with an
// import map; node resolves it from node_modules).
import { Decompress } from 'fzstd';

/**
 * What went wrong, as a machine-readable word that says what to do about it:
 * - `network`: the request did not complete (no connection, connection reset), after retries;
 * - `cors`: the request failed and the bake is on another origin than the page: most likely its
 *   server does not allow this origin (Access-Control-Allow-Origin);
 * - `timeout`: the server sent nothing for longer than the request timeout (`timeoutMs`), or a
 *   read took longer than its deadline (`deadlineMs`);
 * - `aborted`: the caller's AbortSignal fired;
 * - `http`: the server answered with a status other than 2xx (`status` holds it), after retries
 *   for 5xx and 429; a 404 for a file the bake lists means the bake is incomplete on the server;
 * - `content-type`: the server answered with an HTML page where the bake's bytes were expected
 *   (a single-page-app fallback or an error page served with 200);
 * - `format`: the bytes are not what the format allows (damaged or cut file), or a file (or a
 *   boot pack entry) larger than the reader's limit for it (the message names the option);
 * - `integrity`: well-formed bytes whose size, CRC-32 or SHA-256 disagree with the bake;
 * - `not-found`: a namespace or file id the bake does not hold;
 * - `usage`: a bad argument or an environment that cannot run the reader.
 * @typedef {'network' | 'cors' | 'timeout' | 'aborted' | 'http' | 'content-type' | 'format' | 'integrity' | 'not-found' | 'usage'} PakErrorKind
 */

/**
 * The file a PakError is about, when it is about one of the bake's files.
 * @typedef {'manifest' | 'catalog' | 'shard' | 'link' | 'boot-pack'} PakErrorSubject
 */

/**
 * What an `integrity` error found: the size, the SHA-256 or the CRC-32 disagrees.
 * @typedef {'size' | 'digest' | 'crc'} PakErrorCheck
 */

/** Every failure of this module. The message names what was read, its URL and what was expected. */
export class PakError extends Error {
  /**
   * @param {PakErrorKind} kind
   * @param {string} message
   * @param {{ url?: string, status?: number, cause?: unknown, subject?: PakErrorSubject, check?: PakErrorCheck }} [info]
   */
  constructor(kind, message, info = {}) {
    super(message, info.cause === undefined ? undefined : { cause: info.cause });
    this.name = 'PakError';
    /** @type {PakErrorKind} */
    this.kind = kind;
    /** @type {string | undefined} */
    this.url = info.url;
    /** @type {number | undefined} */
    this.status = info.status;
    /** @type {PakErrorSubject | undefined} */
    this.subject = info.subject;
    /** @type {PakErrorCheck | undefined} */
    this.check = info.check;
  }
}

// ---------------------------------------------------------------------------------------------
// Small helpers

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

/** Lower-case hex of `bytes`. @param {Uint8Array} bytes */
export function toHex(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += HEX[bytes[i]];
  return s;
}

/** A file id as the bake spells it: "0x" and eight upper-case hex digits. @param {number} id */
export function formatFileId(id) {
  return '0x' + (id >>> 0).toString(16).toUpperCase().padStart(8, '0');
}

/** `label:0xID`, the key the bake uses for one file. @param {string} ns @param {number} id */
export function fileKey(ns, id) {
  return `${ns}:${formatFileId(id)}`;
}

/** The namespace label with every "/" replaced by "-": its folder and file name in a bake. */
export function namespaceSlug(/** @type {string} */ label) {
  return label.replaceAll('/', '-');
}

/**
 * Parses a file id given as decimal or as hex with a 0x prefix ("0x0E000002", "234881026").
 * @param {string | number} text
 * @returns {number}
 */
export function parseFileId(text) {
  if (typeof text === 'number') {
    if (Number.isInteger(text) && text >= 0 && text <= 0xffffffff) return text;
    throw new PakError('usage', `file id ${text} is not an integer from 0 to 0xFFFFFFFF`);
  }
  const t = String(text).trim();
  const m = /^(?:0[xX]([0-9a-fA-F]{1,8})|([0-9]{1,10}))$/.exec(t);
  const value = m ? (m[1] !== undefined ? parseInt(m[1], 16) : Number(m[2])) : NaN;
  if (!(value >= 0 && value <= 0xffffffff))
    throw new PakError('usage', `file id "${t}" is not a number from 0 to 0xFFFFFFFF (decimal, or hex with 0x)`);
  return value;
}

/**
 * Checks that a file id given to a call is an integer from 0 to 0xFFFFFFFF.
 * @param {unknown} id
 * @returns {asserts id is number}
 */
function checkFileId(id) {
  if (!(typeof id === 'number' && Number.isInteger(id) && id >= 0 && id <= 0xffffffff))
    throw new PakError('usage', `file id ${typeof id === 'number' ? id : JSON.stringify(id)} is not an integer from 0 to 0xFFFFFFFF`);
}

/**
 * Expands a URL template of the manifest. Every placeholder in the template must have a value;
 * an unknown one is an error rather than a literal brace in a URL.
 * @param {string} template
 * @param {Record<string, string>} values
 * @param {string} [what] the manifest field, for the message
 */
export function expandTemplate(template, values, what = 'URL template') {
  return template.replace(/\{([^{}]*)\}/g, (_, name) => {
    if (!Object.hasOwn(values, name))
      throw new PakError('format', `${what} "${template}" has the placeholder {${name}}, expected only ${Object.keys(values).map((k) => `{${k}}`).join(', ')}`);
    return values[name];
  });
}

// CRC-32 (reflected polynomial 0xEDB88320, the zlib one), eight bytes per step.
const CRC_TABLES = (() => {
  const t = new Uint32Array(8 * 256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c;
  }
  for (let n = 0; n < 256; n++) {
    let c = t[n];
    for (let k = 1; k < 8; k++) {
      c = t[c & 0xff] ^ (c >>> 8);
      t[k * 256 + n] = c;
    }
  }
  return t;
})();

/** CRC-32 as zlib computes it (check value 0xCBF43926 for "123456789"). @param {Uint8Array} bytes */
export function crc32(bytes) {
  const t = CRC_TABLES;
  let c = 0xffffffff;
  let i = 0;
  const n = bytes.length;
  const end8 = n - (n % 8);
  for (; i < end8; i += 8) {
    const a = (c ^ (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24))) >>> 0;
    c =
      t[1792 + (a & 0xff)] ^ t[1536 + ((a >>> 8) & 0xff)] ^ t[1280 + ((a >>> 16) & 0xff)] ^ t[1024 + (a >>> 24)] ^
      t[768 + bytes[i + 4]] ^ t[512 + bytes[i + 5]] ^ t[256 + bytes[i + 6]] ^ t[bytes[i + 7]];
  }
  for (; i < n; i++) c = t[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const hex32 = (/** @type {number} */ v) => '0x' + (v >>> 0).toString(16).toUpperCase().padStart(8, '0');
const u32 = (/** @type {Uint8Array} */ b, /** @type {number} */ o) => (b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (b[o + 3] << 24)) >>> 0;
const bytesOf = (/** @type {string} */ s) => new TextEncoder().encode(s);

// ---------------------------------------------------------------------------------------------
// Namespace catalogs

const CATALOG_MAGIC = bytesOf('QFNS');
const CATALOG_TRAILER = bytesOf('SNFQ');
const CATALOG_VERSION = 1;
const CATALOG_HEADER = 16;
const CATALOG_EMPTY = CATALOG_HEADER + 8;
// The shortest record: a one-byte id delta, the 16-byte digest prefix, a one-byte size.
const CATALOG_MIN_RECORD = 18;
const CATALOG_FLAG_FULL_SHA256 = 1;

/**
 * One file of a namespace.
 * @typedef {{ namespace: string, fileId: number, size: number, digest: string,
 *             sha256?: string, url?: string }} CatalogEntry
 * `digest` is the 32-hex-digit content address (the first 16 bytes of the SHA-256);
 * `sha256` and `url` are given by schema-1 bakes, whose listing names both.
 */

/**
 * The files of one namespace, ascending by file id, in typed arrays. The digests stay where they
 * were decoded from: entry i's 16 bytes start at `digestOffsets[i]` in `digestBytes`.
 */
export class Catalog {
  /**
   * @param {string} namespace
   * @param {Uint32Array} ids ascending
   * @param {Uint32Array | Float64Array} sizes Float64Array only when a size needs more than 32 bits
   * @param {Uint8Array} digestBytes
   * @param {Uint32Array} digestOffsets
   * @param {{ url?: string, flags?: number, sha256?: string[], urls?: string[] }} [extra]
   */
  constructor(namespace, ids, sizes, digestBytes, digestOffsets, extra = {}) {
    this.namespace = namespace;
    /** @type {Uint32Array} */
    this.ids = ids;
    /** @type {Uint32Array | Float64Array} */
    this.sizes = sizes;
    /** @type {Uint8Array} */
    this.digestBytes = digestBytes;
    /** @type {Uint32Array} */
    this.digestOffsets = digestOffsets;
    this.url = extra.url;
    this.flags = extra.flags ?? 0;
    /** Schema 1 only: the full SHA-256 and the shard URL of each entry. */
    this.sha256 = extra.sha256;
    this.urls = extra.urls;
  }

  get length() {
    return this.ids.length;
  }

  /** The position of the first entry with this id, or -1. @param {number} id */
  indexOf(id) {
    const ids = this.ids;
    let lo = 0;
    let hi = ids.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (ids[mid] < id) lo = mid + 1;
      else hi = mid;
    }
    return lo < ids.length && ids[lo] === id ? lo : -1;
  }

  /** The 16-byte content address of entry i (a view, not a copy). @param {number} i @returns {Uint8Array} */
  digest(i) {
    const at = this.digestOffsets[i];
    return this.digestBytes.subarray(at, at + 16);
  }

  /** The 32-hex-digit content address of entry i. @param {number} i */
  digestHex(i) {
    return toHex(this.digest(i));
  }

  /** @param {number} i @returns {CatalogEntry} */
  entry(i) {
    if (!(i >= 0 && i < this.ids.length)) throw new PakError('usage', `catalog entry ${i} out of range (0..${this.ids.length - 1})`);
    /** @type {CatalogEntry} */
    const e = { namespace: this.namespace, fileId: this.ids[i], size: this.sizes[i], digest: this.digestHex(i) };
    if (this.sha256) e.sha256 = this.sha256[i];
    if (this.urls) e.url = this.urls[i];
    return e;
  }

  /** The entry of a file id, or null. @param {number} id */
  lookup(id) {
    const i = this.indexOf(id);
    return i < 0 ? null : this.entry(i);
  }

  /** The sum of all sizes, in bytes. */
  totalBytes() {
    let s = 0;
    for (let i = 0; i < this.sizes.length; i++) s += this.sizes[i];
    return s;
  }
}

/**
 * Decodes a namespace catalog (header, LEB128 records, CRC-32, trailer) into a Catalog, which
 * keeps a view of `bytes` for the digests (do not modify them afterwards). The entry count in the
 * header buys no memory beyond what the bytes can hold.
 * @param {Uint8Array} bytes
 * @param {{ namespace?: string, url?: string }} [info] for the result and the messages
 * @returns {Catalog}
 */
export function decodeCatalog(bytes, info = {}) {
  const where = `catalog${info.namespace !== undefined ? ` of ${info.namespace}` : ''}${info.url ? ` at ${info.url}` : ''}`;
  const fail = (/** @type {PakErrorKind} */ kind, /** @type {string} */ msg) =>
    new PakError(kind, `${where}: ${msg}`, { url: info.url, subject: 'catalog', check: kind === 'integrity' ? 'crc' : undefined });
  // The checks come in the order `verify` makes them (trailer, CRC-32, then the header), so that
  // a file with several faults gets the same verdict from both.
  const n = bytes.length;
  if (n < CATALOG_EMPTY) throw fail('format', `${n} bytes, shorter than the ${CATALOG_EMPTY} of an empty catalog`);
  for (let k = 0; k < 4; k++)
    if (bytes[n - 4 + k] !== CATALOG_TRAILER[k])
      throw fail('format', `bad trailer ${toHex(bytes.subarray(n - 4))}, expected "SNFQ" (534e4651): the file is cut short or has bytes appended`);
  const bodyEnd = n - 8;
  const stored = u32(bytes, bodyEnd);
  const computed = crc32(bytes.subarray(0, bodyEnd));
  if (stored !== computed) throw fail('integrity', `CRC-32 mismatch: stored ${hex32(stored)}, computed ${hex32(computed)} over bytes 0..${bodyEnd - 1}`);
  for (let k = 0; k < 4; k++)
    if (bytes[k] !== CATALOG_MAGIC[k]) throw fail('format', `bad magic ${toHex(bytes.subarray(0, 4))}, expected "QFNS" (51464e53)`);
  if (bytes[4] !== CATALOG_VERSION) throw fail('format', `unsupported catalog version ${bytes[4]}, expected ${CATALOG_VERSION}`);
  const flags = bytes[5];
  const count = u32(bytes, 8);
  // Flag 1 (full 32-byte digests) is not written by any bake: refused even with no records.
  if (flags !== 0) throw fail('format', `unsupported flags 0x${flags.toString(16).padStart(2, '0')}${flags & CATALOG_FLAG_FULL_SHA256 ? ' (flag 1, full 32-byte digests, is not supported by this reader)' : ''}`);
  const room = bodyEnd - CATALOG_HEADER;
  if (count > Math.floor(room / CATALOG_MIN_RECORD))
    throw fail('format', `header declares ${count} entries, which need at least ${count * CATALOG_MIN_RECORD} bytes of records; ${room} present`);

  // The typed arrays are most of the cost of a large catalog (fresh memory is slow to touch), so
  // sizes take 32 bits until one needs more and digests are not copied.
  const ids = new Uint32Array(count);
  /** @type {Uint32Array | Float64Array} */
  let sizes = new Uint32Array(count);
  const offsets = new Uint32Array(count);
  let p = CATALOG_HEADER;
  let id = 0;
  for (let i = 0; i < count; i++) {
    if (p >= bodyEnd) throw fail('format', `record ${i} of ${count} runs past the end of the records (the catalog is cut short)`);
    // File id delta: at most 5 bytes, and the id it leads to must stay below 2^32.
    let b = bytes[p++];
    let delta = b & 0x7f;
    if (b & 0x80) {
      let mul = 128;
      let len = 1;
      do {
        if (p >= bodyEnd) throw fail('format', `record ${i} is cut short in its file id`);
        if (++len > 5) throw fail('format', `record ${i}: file id delta longer than 5 bytes`);
        b = bytes[p++];
        delta += (b & 0x7f) * mul;
        mul *= 128;
      } while (b & 0x80);
    }
    // Ids ascend strictly: a zero delta after the first record lists an id twice, which the
    // bake never writes and `verify` refuses.
    if (delta === 0 && i > 0) throw fail('format', `record ${i}: file id ${hex32(id)} is listed twice`);
    id += delta;
    if (id > 0xffffffff) throw fail('format', `record ${i}: file id ${id} does not fit in 32 bits`);
    ids[i] = id;
    if (p + 16 >= bodyEnd) throw fail('format', `record ${i} runs past the end of the records (the catalog is cut short)`);
    offsets[i] = p;
    p += 16;
    // Size: unsigned LEB128 of at most 10 bytes (64 bits, as `verify` reads it), and at most
    // what a double holds exactly.
    b = bytes[p++];
    let size = b & 0x7f;
    if (b & 0x80) {
      let mul = 128;
      let len = 1;
      do {
        if (p >= bodyEnd) throw fail('format', `record ${i} is cut short in its size`);
        if (++len > 10) throw fail('format', `record ${i}: size longer than 10 bytes (overlong)`);
        b = bytes[p++];
        size += (b & 0x7f) * mul;
        mul *= 128;
        if (size > Number.MAX_SAFE_INTEGER) throw fail('format', `record ${i}: size exceeds 2^53 - 1 bytes`);
      } while (b & 0x80);
    }
    if (size > 0xffffffff && sizes instanceof Uint32Array) {
      const wide = new Float64Array(count);
      wide.set(sizes.subarray(0, i));
      sizes = wide;
    }
    sizes[i] = size;
  }
  if (p !== bodyEnd) throw fail('format', `${bodyEnd - p} bytes left between the last of ${count} records and the checksum`);
  return new Catalog(info.namespace ?? '', ids, sizes, bytes, offsets, { url: info.url, flags });
}

// ---------------------------------------------------------------------------------------------
// zstd entries

// The window a frame may ask for: up to the entry's size rounded up to a power of two, at least
// 8 MiB (every ordinary compression level), at most 128 MiB. Anything more is refused before the
// decoder allocates it.
const MIN_WINDOW = 2 ** 23;
const MAX_WINDOW = 2 ** 27;

/**
 * Walks the frames of stored zstd data without decoding them: window sizes and declared content
 * sizes, so that the decoder never allocates more than the entry can need.
 * @param {Uint8Array} src
 * @returns {{ frames: number, maxWindow: number, declared: number | null }}
 */
function scanZstdFrames(src) {
  const n = src.length;
  let pos = 0;
  let frames = 0;
  let maxWindow = 0;
  /** @type {number | null} */
  let declared = 0;
  while (pos < n) {
    if (n - pos < 4) throw new Error(`${n - pos} stray bytes after the last frame`);
    const magic = u32(src, pos);
    if ((magic & 0xfffffff0) >>> 0 === 0x184d2a50) {
      if (n - pos < 8) throw new Error('skippable frame cut short');
      pos += 8 + u32(src, pos + 4);
      if (pos > n) throw new Error('skippable frame cut short');
      continue;
    }
    if (magic !== 0xfd2fb528) throw new Error(`not a zstd frame (magic ${hex32(magic)} at byte ${pos})`);
    if (n - pos < 6) throw new Error('frame header cut short');
    const fhd = src[pos + 4];
    if (fhd & 0x08) throw new Error('reserved bit set in the frame header');
    const single = (fhd >> 5) & 1;
    const dictBytes = [0, 1, 2, 4][fhd & 3];
    const fcsBytes = [single, 2, 4, 8][fhd >> 6];
    let p = pos + 5;
    let window = 0;
    if (!single) {
      const wd = src[p++];
      const base = 2 ** (10 + (wd >> 3));
      window = base + (base / 8) * (wd & 7);
    }
    if (p + dictBytes + fcsBytes > n) throw new Error('frame header cut short');
    let dictId = 0;
    for (let k = 0; k < dictBytes; k++) dictId += src[p + k] * 2 ** (8 * k);
    if (dictId !== 0) throw new Error(`frame needs dictionary ${dictId}`);
    p += dictBytes;
    let fcs = -1;
    if (fcsBytes > 0) {
      fcs = 0;
      for (let k = 0; k < fcsBytes; k++) fcs += src[p + k] * 2 ** (8 * k);
      if (fcsBytes === 2) fcs += 256;
      p += fcsBytes;
    }
    if (single) window = fcs;
    for (;;) {
      if (p + 3 > n) throw new Error('block header cut short');
      const bh = src[p] | (src[p + 1] << 8) | (src[p + 2] << 16);
      const type = (bh >> 1) & 3;
      if (type === 3) throw new Error('reserved block type');
      p += 3 + (type === 1 ? 1 : bh >>> 3);
      if (p > n) throw new Error('block cut short');
      if (bh & 1) break;
    }
    if (fhd & 0x04) p += 4;
    if (p > n) throw new Error('content checksum cut short');
    pos = p;
    frames++;
    maxWindow = Math.max(maxWindow, window);
    declared = declared === null || fcs < 0 ? null : declared + fcs;
  }
  return { frames, maxWindow, declared };
}

/**
 * Decompresses stored zstd data that must yield exactly `size` bytes. Output grows only as bytes
 * arrive and never past `size`; the window is bounded before any allocation.
 * @param {Uint8Array} stored
 * @param {number} size
 * @returns {Uint8Array} the output, shorter than `size` when the data ends early
 * @throws {Error} data that is not valid zstd or would yield more than `size` bytes
 */
export function decompressZstd(stored, size) {
  const d = zstdDecoder(stored, size);
  d.decoder.push(stored, true);
  return d.result();
}

/**
 * The decoder of stored zstd data that must yield exactly `size` bytes, after the checks of its
 * frames: output grows only as blocks are decoded and never past `size`.
 * @param {Uint8Array} stored
 * @param {number} size
 */
function zstdDecoder(stored, size) {
  const scan = scanZstdFrames(stored);
  if (scan.frames === 0) throw new Error('no zstd frame');
  let limit = MIN_WINDOW;
  while (limit < MAX_WINDOW && limit < size) limit *= 2;
  if (scan.maxWindow > limit) throw new Error(`frame window of ${scan.maxWindow} bytes exceeds the ${limit} allowed for ${size} bytes of contents`);
  if (scan.declared !== null && scan.declared > size) throw new Error(`frames declare ${scan.declared} bytes, more than ${size}`);

  let out = new Uint8Array(Math.min(size, scan.declared ?? 65536));
  let produced = 0;
  const decoder = new Decompress((chunk) => {
    if (produced + chunk.length > size) throw new Error(`more than ${size} bytes of output`);
    if (produced + chunk.length > out.length) {
      const grown = new Uint8Array(Math.min(size, Math.max(out.length * 2, produced + chunk.length)));
      grown.set(out.subarray(0, produced));
      out = grown;
    }
    out.set(chunk, produced);
    produced += chunk.length;
  });
  return { decoder, produced: () => produced, result: () => (produced === out.length ? out : out.slice(0, produced)) };
}

// Stored bytes handed to the decoder per step: a block of zstd data yields at most 128 KiB, and
// the smallest blocks take 4 bytes, so a step makes at most 4 blocks (512 KiB of output, and four
// copies of the window).
const ZSTD_STEP = 16;
// How long a decode may hold the event loop before it yields.
const ZSTD_SLICE_MS = 10;

/** Lets the event loop run: timers, I/O, the page. */
const yieldToLoop = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * decompressZstd in steps that give the event loop back every few milliseconds, so that a large
 * or hostile entry neither blocks the page nor outlives an abort.
 * @param {Uint8Array} stored
 * @param {number} size
 * @param {{ signal?: AbortSignal }} [opts]
 * @returns {Promise<Uint8Array>} the output, shorter than `size` when the data ends early
 * @throws {Error} data that is not valid zstd or would yield more than `size` bytes; the signal's reason
 */
export async function decompressZstdAsync(stored, size, opts = {}) {
  const d = zstdDecoder(stored, size);
  let since = performance.now();
  for (let at = 0; at < stored.length; at += ZSTD_STEP) {
    const end = Math.min(stored.length, at + ZSTD_STEP);
    d.decoder.push(stored.subarray(at, end), end === stored.length);
    if (performance.now() - since > ZSTD_SLICE_MS) {
      await yieldToLoop();
      opts.signal?.throwIfAborted();
      since = performance.now();
    }
  }
  return d.result();
}

// ---------------------------------------------------------------------------------------------
// QFA archives

const QFA_MAGIC = [0x51, 0x46, 0x41, 0x00];
const QFA_VERSION = 2;
const QFA_HEADER = 24;
const QFA_ENTRY = 60;
const QFA_NS_RECORD = 40;
const QFA_MAX_ENTRIES = Math.floor(0xffffffff / QFA_ENTRY);
const U64_MAX = (1n << 64n) - 1n;
export const QFA_FLAG_ZSTD = 0x01;
export const QFA_FLAG_SKIP_WHOLE_LOAD = 0x04;

/**
 * One index record of an archive.
 * @typedef {{ index: number, namespace: string, fileId: number, typeId: number, offset: number,
 *             size: number, compSize: number, flags: number }} ArchiveEntry
 */

// A byte order mark is kept, not skipped: a manifest.json that starts with one is refused, as
// `verify` refuses it.
const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

/** Validates a stored 32-byte namespace label and returns its text. @param {Uint8Array} raw */
function labelFromBytes(raw) {
  let len = raw.indexOf(0);
  if (len < 0) len = raw.length;
  for (let k = len; k < raw.length; k++) if (raw[k] !== 0) throw new Error('namespace bytes must be zero-padded without embedded trailing data');
  if (len === 0) throw new Error('namespace label cannot be empty');
  try {
    return utf8.decode(raw.subarray(0, len));
  } catch {
    throw new Error('namespace bytes are not valid UTF-8');
  }
}

/** -1, 0 or 1 by unsigned byte-wise order. @param {Uint8Array} a @param {Uint8Array} b */
function compareBytes(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return a.length === b.length ? 0 : a.length < b.length ? -1 : 1;
}

/**
 * A QFA archive held in memory: header and namespace spans checked at open, index records read
 * on demand, entries served by (namespace, id) with two binary searches.
 */
export class Archive {
  /** The stored labels of the namespace spans, for the binary search. @type {Uint8Array[]} */
  #spanBytes;
  /** @type {DataView} */
  #dv;

  /**
   * Checks the header and the namespace metadata. Throws PakError('format') naming the fault.
   * @param {Uint8Array} bytes
   * @param {{ url?: string, name?: string, subject?: PakErrorSubject, maxEntryBytes?: number }} [info]
   *   `maxEntryBytes`: the largest entry the archive hands out (default DEFAULTS.maxEntryBytes)
   */
  constructor(bytes, info = {}) {
    /** @type {Uint8Array} */
    this.bytes = bytes;
    this.maxEntryBytes = info.maxEntryBytes ?? DEFAULTS.maxEntryBytes;
    this.url = info.url;
    /** @type {PakErrorSubject | undefined} */
    this.subject = info.subject;
    this.where = `${info.name ?? 'archive'}${info.url ? ` at ${info.url}` : ''}`;
    const fail = (/** @type {string} */ msg) => this.error('format', msg);
    const n = bytes.length;
    if (n < QFA_HEADER) throw fail(`${n} bytes, shorter than the ${QFA_HEADER}-byte header`);
    for (let k = 0; k < 4; k++)
      if (bytes[k] !== QFA_MAGIC[k]) throw fail(`bad magic ${toHex(bytes.subarray(0, 4))}, expected "QFA\\0" (51464100)`);
    const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const version = dv.getUint32(4, true);
    if (version !== QFA_VERSION) throw fail(`unsupported archive version ${version}, expected ${QFA_VERSION}`);
    const entryCount = dv.getUint32(8, true);
    const indexOffset = dv.getBigUint64(12, true);
    const metadataSize = dv.getUint32(20, true);
    if (entryCount > QFA_MAX_ENTRIES) throw fail('QFA index size overflow');
    const indexEnd = indexOffset + BigInt(QFA_ENTRY * entryCount);
    if (indexEnd > U64_MAX) throw fail('QFA index range overflow');
    if (indexEnd > BigInt(n)) throw fail(`QFA index extends beyond file size (${indexEnd} > ${n})`);
    if (indexOffset < BigInt(metadataSize)) throw fail('QFA metadata offset underflow');
    const metaOffset = Number(indexOffset) - metadataSize;
    if (metaOffset < QFA_HEADER) throw fail(`QFA metadata offset ${metaOffset} is within header area`);
    if (entryCount > 0 && metadataSize === 0) throw fail('QFA v2 archives with entries must include namespace metadata');

    /** @type {{ namespace: string, raw: Uint8Array, start: number, count: number }[]} */
    const spans = [];
    if (metadataSize > 0) {
      if (metadataSize < 4) throw fail(`namespace metadata of ${metadataSize} bytes is too short for its count`);
      const nsCount = dv.getUint32(metaOffset, true);
      const required = 4 + QFA_NS_RECORD * nsCount;
      if (metadataSize !== required) throw fail(`QFA metadata size mismatch: header says ${metadataSize}, metadata contents require ${required}`);
      let expected = 0;
      for (let k = 0; k < nsCount; k++) {
        const at = metaOffset + 4 + QFA_NS_RECORD * k;
        const raw = bytes.subarray(at, at + 32);
        let namespace;
        try {
          namespace = labelFromBytes(raw);
        } catch (e) {
          throw fail(`namespace record ${k}: ${/** @type {Error} */ (e).message}`);
        }
        if (k > 0 && compareBytes(spans[k - 1].raw, raw) >= 0) throw fail('QFA namespace metadata is not strictly sorted');
        const start = dv.getUint32(at + 32, true);
        const count = dv.getUint32(at + 36, true);
        if (start !== expected) throw fail(`QFA namespace metadata is not contiguous: expected start ${expected}, found ${start}`);
        const end = start + count;
        if (end > 0xffffffff) throw fail('QFA namespace span overflow');
        if (end > entryCount) throw fail(`QFA namespace span exceeds total entry count (${end} > ${entryCount})`);
        spans.push({ namespace, raw, start, count });
        expected = end;
      }
      if (expected !== entryCount) throw fail(`QFA namespace metadata covered ${expected} entries but header declares ${entryCount}`);
    }
    this.entryCount = entryCount;
    this.indexOffset = Number(indexOffset);
    this.metadataSize = metadataSize;
    this.spans = spans.map(({ namespace, start, count }) => ({ namespace, start, count }));
    this.#spanBytes = spans.map((s) => s.raw);
    this.#dv = dv;
  }

  /** @param {PakErrorKind} kind @param {string} msg */
  error(kind, msg) {
    return new PakError(kind, `${this.where}: ${msg}`, { url: this.url, subject: this.subject });
  }

  /** The namespaces of the archive, in index order. */
  get namespaces() {
    return this.spans.map((s) => s.namespace);
  }

  /**
   * The index record at a position below entryCount. Its namespace is validated.
   * @param {number} i
   * @returns {ArchiveEntry}
   */
  entryAt(i) {
    if (!(Number.isInteger(i) && i >= 0 && i < this.entryCount)) throw this.error('usage', `index position ${i} out of range (${this.entryCount} entries)`);
    const at = this.indexOffset + QFA_ENTRY * i;
    let namespace;
    try {
      namespace = labelFromBytes(this.bytes.subarray(at, at + 32));
    } catch (e) {
      throw this.error('format', `index entry ${i}: ${/** @type {Error} */ (e).message}`);
    }
    return this.#entry(i, at, namespace);
  }

  /** @param {number} i @param {number} at @param {string} namespace @returns {ArchiveEntry} */
  #entry(i, at, namespace) {
    const dv = this.#dv;
    const offset = dv.getBigUint64(at + 40, true);
    return {
      index: i,
      namespace,
      fileId: dv.getUint32(at + 32, true),
      typeId: dv.getUint32(at + 36, true),
      // Exact below 2^53; a larger offset is past the end of any file held in memory and fails
      // the range check of readEntry all the same.
      offset: Number(offset),
      size: dv.getUint32(at + 48, true),
      compSize: dv.getUint32(at + 52, true),
      flags: this.bytes[at + 56],
    };
  }

  /** Every index record, in index order. */
  entries() {
    /** @type {ArchiveEntry[]} */
    const out = new Array(this.entryCount);
    for (let i = 0; i < this.entryCount; i++) out[i] = this.entryAt(i);
    return out;
  }

  /**
   * The index record of (namespace, id), or null. Two binary searches: the namespace spans, then
   * the file ids inside the span (the index is sorted by namespace, then id).
   * @param {string} namespace
   * @param {number} fileId
   * @returns {ArchiveEntry | null}
   */
  find(namespace, fileId) {
    const label = bytesOf(namespace);
    if (label.length === 0 || label.length > 32 || label.includes(0))
      throw this.error('usage', `invalid namespace label "${namespace}" (1 to 32 bytes, no NUL)`);
    const padded = new Uint8Array(32);
    padded.set(label);
    let lo = 0;
    let hi = this.spans.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (compareBytes(this.#spanBytes[mid], padded) < 0) lo = mid + 1;
      else hi = mid;
    }
    if (lo === this.spans.length || compareBytes(this.#spanBytes[lo], padded) !== 0) return null;
    const span = this.spans[lo];
    let a = span.start;
    let b = span.start + span.count;
    while (a < b) {
      const mid = (a + b) >>> 1;
      const id = this.#dv.getUint32(this.indexOffset + QFA_ENTRY * mid + 32, true);
      if (id === fileId) return this.#entry(mid, this.indexOffset + QFA_ENTRY * mid, span.namespace);
      if (id < fileId) a = mid + 1;
      else b = mid;
    }
    return null;
  }

  /**
   * The contents of an entry, decompressed when stored as zstd, exactly `entry.size` bytes.
   * @param {ArchiveEntry} entry
   * @returns {Uint8Array}
   */
  readEntry(entry) {
    const stored = this.#stored(entry);
    if ((entry.flags & QFA_FLAG_ZSTD) === 0) return stored.slice();
    let out;
    try {
      out = decompressZstd(stored, entry.size);
    } catch (e) {
      throw this.error('format', `entry ${fileKey(entry.namespace, entry.fileId)}: failed to recover compressed file: ${/** @type {Error} */ (e).message}`);
    }
    return this.#checkOutput(entry, out);
  }

  /**
   * readEntry in steps that yield to the event loop while a compressed entry is decoded.
   * @param {ArchiveEntry} entry
   * @param {{ signal?: AbortSignal }} [opts]
   * @returns {Promise<Uint8Array>}
   */
  async readEntryAsync(entry, opts = {}) {
    const stored = this.#stored(entry);
    if ((entry.flags & QFA_FLAG_ZSTD) === 0) return stored.slice();
    let out;
    try {
      out = await decompressZstdAsync(stored, entry.size, opts);
    } catch (e) {
      if (opts.signal?.aborted) throw new PakError('aborted', `${this.where}: reading entry ${fileKey(entry.namespace, entry.fileId)} was aborted`, { url: this.url, cause: opts.signal.reason });
      throw this.error('format', `entry ${fileKey(entry.namespace, entry.fileId)}: failed to recover compressed file: ${/** @type {Error} */ (e).message}`);
    }
    return this.#checkOutput(entry, out);
  }

  /**
   * The stored bytes of an entry, after the checks of its range, size and the size limit.
   * @param {ArchiveEntry} entry
   */
  #stored(entry) {
    const key = fileKey(entry.namespace, entry.fileId);
    const end = entry.offset + entry.compSize;
    if (end > this.bytes.length)
      throw this.error('format', `entry ${key}: range out of bounds: offset ${entry.offset} + comp_size ${entry.compSize} > file_len ${this.bytes.length}`);
    if (entry.size > this.maxEntryBytes) throw this.error('format', `entry ${key}: size ${entry.size} bytes, more than the limit of ${this.maxEntryBytes} (maxEntryBytes)`);
    if ((entry.flags & QFA_FLAG_ZSTD) === 0 && entry.compSize !== entry.size)
      throw this.error('format', `entry ${key}: stored uncompressed with ${entry.compSize} bytes, but its size is ${entry.size}`);
    return this.bytes.subarray(entry.offset, end);
  }

  /** @param {ArchiveEntry} entry @param {Uint8Array} out */
  #checkOutput(entry, out) {
    if (out.length !== entry.size) throw this.error('format', `entry ${fileKey(entry.namespace, entry.fileId)}: decompressed size mismatch: expected ${entry.size}, got ${out.length}`);
    return out;
  }

  /**
   * The contents of (namespace, id). A file the archive does not hold is PakError('not-found').
   * @param {string} namespace
   * @param {number} fileId
   * @returns {Uint8Array}
   */
  read(namespace, fileId) {
    return this.readEntry(this.#require(namespace, fileId));
  }

  /**
   * read in steps that yield to the event loop while a compressed entry is decoded.
   * @param {string} namespace
   * @param {number} fileId
   * @param {{ signal?: AbortSignal }} [opts]
   * @returns {Promise<Uint8Array>}
   */
  readAsync(namespace, fileId, opts = {}) {
    try {
      return this.readEntryAsync(this.#require(namespace, fileId), opts);
    } catch (e) {
      return Promise.reject(e);
    }
  }

  /** @param {string} namespace @param {number} fileId */
  #require(namespace, fileId) {
    checkFileId(fileId);
    const entry = this.find(namespace, fileId);
    if (!entry) throw this.error('not-found', `${fileKey(namespace, fileId)} is not in the archive`);
    return entry;
  }
}

// ---------------------------------------------------------------------------------------------
// manifest.json

/**
 * The manifest in one shape for both schemas.
 * @typedef {{
 *   version: 1 | 2,
 *   generatedAt: string,
 *   source: { portal_dat_iteration: number, cell_dat_iteration: number, local_dat_iteration: number },
 *   bootPack: { url: string, size: number, sha256: string, covers?: string[] },
 *   namespaces: string[],
 *   catalogVersion?: number,
 *   shardUrlTemplate?: string,
 *   catalogUrlTemplate?: string | null,
 *   listing?: Map<string, Catalog>,
 * }} Manifest
 * `listing` is schema 1's per-file list, turned into one Catalog per namespace.
 */

const MAX_JSON_DEPTH = 64;

/**
 * The nesting depth of a JSON text (brackets outside strings), counted only up to `stop` + 1.
 * @param {string} text @param {number} stop
 */
function jsonDepth(text, stop) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x5b || c === 0x7b) {
      if (++depth > stop) return depth;
    } else if (c === 0x5d || c === 0x7d) depth--;
  }
  return depth;
}

/**
 * Checks and normalises a manifest.json document of schema 1 or 2.
 * @param {string} text
 * @param {string} [url]
 * @returns {Manifest}
 */
export function parseManifest(text, url) {
  const where = `manifest.json${url ? ` at ${url}` : ''}`;
  const fail = (/** @type {string} */ msg) => new PakError('format', `${where}: ${msg}`, { url, subject: 'manifest' });
  // JSON.parse recurses per level: a document nested millions deep costs seconds and a gigabyte
  // before it fails. A bake's manifest nests three levels.
  const depth = jsonDepth(text, MAX_JSON_DEPTH);
  if (depth > MAX_JSON_DEPTH) throw fail(`nested deeper than ${MAX_JSON_DEPTH} levels`);
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    throw fail(`not valid JSON (${/** @type {Error} */ (e).message})`);
  }
  const isObj = (/** @type {unknown} */ v) => typeof v === 'object' && v !== null && !Array.isArray(v);
  /** @param {any} obj @param {string} path @param {'string' | 'uint' | 'object' | 'array' | 'sha256'} type */
  const field = (obj, path, type) => {
    const key = path.slice(path.lastIndexOf('.') + 1);
    const v = obj[key];
    const ok =
      type === 'string' ? typeof v === 'string'
      : type === 'uint' ? Number.isSafeInteger(v) && v >= 0
      : type === 'object' ? isObj(v)
      : type === 'array' ? Array.isArray(v)
      : typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);
    if (!ok) {
      const want = { string: 'a string', uint: 'a non-negative integer', object: 'an object', array: 'an array', sha256: '64 lower-case hex digits' }[type];
      throw fail(`field "${path}" must be ${want}, found ${v === undefined ? 'nothing' : JSON.stringify(v)}`);
    }
    return v;
  };
  if (!isObj(doc)) throw fail('the document is not a JSON object');
  const version = field(doc, 'version', 'uint');
  if (version !== 1 && version !== 2) throw fail(`unsupported manifest version ${version}, expected 1 or 2`);
  const source = field(doc, 'source', 'object');
  for (const k of ['portal_dat_iteration', 'cell_dat_iteration', 'local_dat_iteration']) field(source, `source.${k}`, 'uint');
  const bp = field(doc, 'boot_pack', 'object');
  /** @type {Manifest['bootPack']} */
  const bootPack = { url: field(bp, 'boot_pack.url', 'string'), size: field(bp, 'boot_pack.size', 'uint'), sha256: field(bp, 'boot_pack.sha256', 'sha256') };
  /** @type {Manifest} */
  const m = { version, generatedAt: field(doc, 'generated_at', 'string'), source: { ...source }, bootPack, namespaces: [] };

  if (version === 2) {
    m.catalogVersion = field(doc, 'catalog_version', 'uint');
    if (m.catalogVersion !== CATALOG_VERSION) throw fail(`unsupported catalog_version ${m.catalogVersion}, expected ${CATALOG_VERSION}`);
    const namespaces = field(doc, 'namespaces', 'array');
    /** @type {Map<string, string>} */
    const slugs = new Map();
    namespaces.forEach((/** @type {unknown} */ ns, /** @type {number} */ i) => {
      if (typeof ns !== 'string' || ns === '') throw fail(`field "namespaces[${i}]" must be a non-empty string`);
      const label = bytesOf(ns);
      if (label.length > 32 || label.includes(0)) throw fail(`field "namespaces[${i}]": "${ns}" is not a namespace label (1 to 32 bytes of UTF-8, no NUL)`);
      // Two labels with one slug would share a catalog and a link folder.
      const slug = namespaceSlug(ns);
      const other = slugs.get(slug);
      if (other !== undefined) throw fail(`field "namespaces[${i}]": "${ns}" repeats the slug "${slug}" of "${other}"`);
      slugs.set(slug, ns);
    });
    m.namespaces = namespaces;
    const shardTemplate = /** @type {string} */ (field(doc, 'shard_url_template', 'string'));
    if (!shardTemplate.includes('{sha256')) throw fail(`shard_url_template "${shardTemplate}" has no {sha256} placeholder`);
    m.shardUrlTemplate = shardTemplate;
    const cat = doc.catalog_url_template;
    if (cat !== null && cat !== undefined && typeof cat !== 'string') throw fail(`field "catalog_url_template" must be a string or null, found ${JSON.stringify(cat)}`);
    m.catalogUrlTemplate = cat ?? null;
    return m;
  }

  // Schema 1 lists every file: "label:0xID" -> { sha256, size, url }.
  const covers = field(bp, 'boot_pack.covers', 'array');
  m.bootPack.covers = covers;
  const shards = field(doc, 'shards', 'object');
  /** @type {Map<string, { id: number, sha256: string, size: number, url: string }[]>} */
  const byNs = new Map();
  for (const [key, e] of Object.entries(shards)) {
    const k = /^(.+):0x([0-9A-F]{8})$/.exec(key);
    if (!k) throw fail(`shard key "${key}" is not of the form label:0xXXXXXXXX`);
    if (!isObj(e)) throw fail(`shards["${key}"] must be an object`);
    const rec = {
      id: parseInt(k[2], 16),
      sha256: field(e, `shards["${key}"].sha256`, 'sha256'),
      size: field(e, `shards["${key}"].size`, 'uint'),
      url: field(e, `shards["${key}"].url`, 'string'),
    };
    let list = byNs.get(k[1]);
    if (!list) byNs.set(k[1], (list = []));
    list.push(rec);
  }
  m.listing = new Map();
  for (const ns of [...byNs.keys()].sort(compareUtf8)) {
    const list = /** @type {NonNullable<ReturnType<typeof byNs.get>>} */ (byNs.get(ns)).sort((a, b) => a.id - b.id);
    const digests = new Uint8Array(16 * list.length);
    list.forEach((r, i) => {
      for (let j = 0; j < 16; j++) digests[16 * i + j] = parseInt(r.sha256.substr(2 * j, 2), 16);
    });
    m.listing.set(
      ns,
      new Catalog(ns, Uint32Array.from(list, (r) => r.id), Float64Array.from(list, (r) => r.size), digests, Uint32Array.from(list, (_, i) => 16 * i), {
        url,
        sha256: list.map((r) => r.sha256),
        urls: list.map((r) => r.url),
      }),
    );
  }
  m.namespaces = [...m.listing.keys()];
  return m;
}

/** Byte-wise order of the UTF-8 encodings, the order the bake sorts labels in. */
function compareUtf8(/** @type {string} */ a, /** @type {string} */ b) {
  return compareBytes(bytesOf(a), bytesOf(b));
}

// ---------------------------------------------------------------------------------------------
// Requests: one scheduler per opened bake

/**
 * @typedef {{ phase: 'download', url: string, loaded: number, total: number | null }} Progress
 * @typedef {(p: Progress) => void} ProgressCallback
 */

/**
 * What every call that fetches accepts. `signal` aborts this caller's call alone: a request that
 * other callers share goes on until every one of them has aborted.
 * @typedef {{ signal?: AbortSignal, onProgress?: ProgressCallback }} CallOptions
 */

/**
 * How a bake's requests are made, all optional:
 * - `concurrency`: requests in flight at once for this bake (default 16: browsers and node fail
 *   requests by the hundreds when thousands are started at once); in node, also the most
 *   connections the default fetch opens to one server;
 * - `timeoutMs`: how long a request may go without receiving anything, headers or any chunk of
 *   the body, before the attempt fails with kind `timeout` (default 30,000);
 * - `deadlineMs`: the most a request may take from its first attempt to its last byte, retries
 *   included, before it fails with kind `timeout` (default 0: no deadline);
 * - `retries`: further attempts after a network error, an idle timeout, a 5xx or a 429 (default
 *   2), waiting `retryDelayMs` (default 250) times 4^attempt between them;
 * - `cacheEntries`, `cacheBytes`: the cache of verified files by content address (default 256
 *   files and 32 MiB; 0 turns it off);
 * - `maxManifestBytes` (default 64 MiB), `maxCatalogBytes` (default 128 MiB, about six million
 *   entries), `maxShardBytes` (default 256 MiB), `maxBootPackBytes` (default 512 MiB): the most
 *   these files may hold; a larger claim of the manifest or a catalog is refused before any
 *   request, a longer body is cancelled as it arrives;
 * - `maxEntryBytes` (default 16 MiB): the largest boot pack entry handed out, compressed or not
 *   (the zstd decoder's time grows with the square of an entry's size: 16 MiB take seconds).
 * @typedef {{ concurrency?: number, timeoutMs?: number, deadlineMs?: number, retries?: number, retryDelayMs?: number,
 *             cacheEntries?: number, cacheBytes?: number, maxManifestBytes?: number, maxCatalogBytes?: number,
 *             maxShardBytes?: number, maxBootPackBytes?: number, maxEntryBytes?: number }} RequestOptions
 */

export const DEFAULTS = Object.freeze({
  concurrency: 16,
  timeoutMs: 30_000,
  deadlineMs: 0,
  retries: 2,
  retryDelayMs: 250,
  cacheEntries: 256,
  cacheBytes: 32 * 2 ** 20,
  maxManifestBytes: 64 * 2 ** 20,
  maxCatalogBytes: 128 * 2 ** 20,
  maxShardBytes: 256 * 2 ** 20,
  maxBootPackBytes: 512 * 2 ** 20,
  maxEntryBytes: 16 * 2 ** 20,
});

/**
 * How the HTTP cache of a browser may answer a request (the values of fetch's `cache` this module
 * uses; node's fetch has no HTTP cache).
 * @typedef {'default' | 'no-cache' | 'no-store'} CacheMode
 */

/**
 * One GET: what it is for the messages, the most bytes it may bring, how the HTTP cache may answer.
 * @typedef {{ what: string, subject: PakErrorSubject, maxBytes: number, limitName?: string,
 *             cache?: CacheMode, signal?: AbortSignal, onProgress?: ProgressCallback }} GetOptions
 */

/** The message of an unknown thrown value. @param {unknown} e */
const messageOf = (e) => (e instanceof Error ? e.message : String(e));

/** The error of a call whose signal fired. @param {AbortSignal | undefined} signal @param {string} url @param {string} what */
function abortedError(signal, url, what) {
  return new PakError('aborted', `fetching ${what} from ${url} was aborted${signal?.reason !== undefined ? ` (${messageOf(signal.reason)})` : ''}`, { url, cause: signal?.reason });
}

/**
 * Work that several callers share: started once with a signal of its own, abandoned only when
 * every caller that joined it has aborted. Each caller's abort rejects that caller alone; a caller
 * without a signal keeps the work going.
 * @template T
 */
class Shared {
  /** @param {(signal: AbortSignal) => Promise<T>} start */
  constructor(start) {
    this.controller = new AbortController();
    this.users = 0;
    this.settled = false;
    this.promise = start(this.controller.signal);
    const settle = () => {
      this.settled = true;
    };
    // Callers see the failure; the shared promise itself is never left unhandled.
    this.promise.then(settle, settle);
  }

  /** Whether every caller has aborted: the work is being cancelled, a new caller starts anew. */
  get abandoned() {
    return this.controller.signal.aborted;
  }

  /**
   * The result for one caller.
   * @param {AbortSignal | undefined} signal
   * @param {() => PakError} aborted this caller's error when its signal fires
   * @returns {Promise<T>}
   */
  join(signal, aborted) {
    if (signal?.aborted) return Promise.reject(aborted());
    this.users++;
    if (!signal) return this.promise;
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        reject(aborted());
        // Work that is done stays done (a loaded catalog is kept for later callers).
        if (--this.users === 0 && !this.settled) this.controller.abort(signal.reason);
      };
      signal.addEventListener('abort', onAbort, { once: true });
      this.promise.then(
        (v) => {
          signal.removeEventListener('abort', onAbort);
          resolve(v);
        },
        (e) => {
          signal.removeEventListener('abort', onAbort);
          reject(e);
        },
      );
    });
  }
}

/**
 * Bounds the requests of one bake: at most `concurrency` in flight, the rest wait in order;
 * identical GETs in flight at once share one request; failures that may pass are retried.
 */
export class Scheduler {
  /** @type {typeof fetch} */
  #fetch;
  /** Requests waiting for a slot, in order. @type {(() => void)[]} */
  #waiting = [];
  /** Shared GETs in flight by method, bound and URL. @type {Map<string, Shared<Uint8Array>>} */
  #inflight = new Map();

  /** @param {typeof fetch} fetchFn @param {Required<RequestOptions>} opts */
  constructor(fetchFn, opts) {
    this.#fetch = fetchFn;
    this.opts = opts;
    this.active = 0;
    /** Requests made, attempts included, since the scheduler was created. */
    this.requests = 0;
  }

  /**
   * Waits for a free slot; resolves to its release function.
   * @param {AbortSignal | undefined} signal
   * @returns {Promise<() => void>}
   */
  #acquire(signal) {
    const release = () => {
      this.active--;
      const next = this.#waiting.shift();
      if (next) next();
    };
    if (this.active < this.opts.concurrency) {
      this.active++;
      return Promise.resolve(release);
    }
    return new Promise((resolve, reject) => {
      const go = () => {
        signal?.removeEventListener('abort', onAbort);
        this.active++;
        resolve(release);
      };
      const onAbort = () => {
        const at = this.#waiting.indexOf(go);
        if (at >= 0) this.#waiting.splice(at, 1);
        reject(signal?.reason);
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      this.#waiting.push(go);
    });
  }

  /**
   * The body of a GET, bounded, with retries. Callers asking for the same URL the same way while
   * a request is in flight share it; the request is abandoned only when every one of them aborts.
   * @param {string} url
   * @param {GetOptions} o
   * @returns {Promise<Uint8Array>}
   */
  get(url, o) {
    if (o.signal?.aborted) return Promise.reject(abortedError(o.signal, url, o.what));
    const key = `${o.cache ?? 'default'} ${o.maxBytes} ${url}`;
    let shared = this.#inflight.get(key);
    if (!shared || shared.abandoned) {
      const entry = new Shared((signal) => this.#getWithRetries(url, { ...o, signal }));
      shared = entry;
      this.#inflight.set(key, entry);
      const forget = () => {
        if (this.#inflight.get(key) === entry) this.#inflight.delete(key);
      };
      entry.promise.then(forget, forget);
    }
    return shared.join(o.signal, () => abortedError(o.signal, url, o.what));
  }

  /** @param {string} url @param {GetOptions} o @returns {Promise<Uint8Array>} */
  async #getWithRetries(url, o) {
    let deadline = Infinity;
    for (let attempt = 0; ; attempt++) {
      let release;
      try {
        release = await this.#acquire(o.signal);
      } catch {
        throw abortedError(o.signal, url, o.what);
      }
      // The deadline runs from the first attempt, not from the wait for a slot.
      if (attempt === 0 && this.opts.deadlineMs > 0) deadline = performance.now() + this.opts.deadlineMs;
      let failure;
      try {
        return await this.#once(url, o, deadline);
      } catch (e) {
        failure = e;
      } finally {
        release();
      }
      const delay = this.opts.retryDelayMs * 4 ** attempt;
      const retry =
        failure instanceof PakError && attempt < this.opts.retries && performance.now() + delay < deadline &&
        (failure.kind === 'network' || failure.kind === 'timeout' || (failure.kind === 'http' && failure.status !== undefined && (failure.status >= 500 || failure.status === 429)));
      if (!retry) throw failure;
      await new Promise((resolve) => setTimeout(resolve, delay));
      if (o.signal?.aborted) throw abortedError(o.signal, url, o.what);
    }
  }

  /**
   * One attempt: headers and every chunk of the body must each arrive within the timeout, and
   * the whole before the deadline.
   * @param {string} url @param {GetOptions} o @param {number} deadline performance.now() time, or Infinity
   * @returns {Promise<Uint8Array>}
   */
  async #once(url, o, deadline) {
    const { what, subject } = o;
    const controller = new AbortController();
    /** @type {'' | 'idle' | 'deadline'} */
    let timedOut = '';
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let timer;
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let deadlineTimer;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        timedOut ||= 'idle';
        controller.abort(new Error('timeout'));
      }, this.opts.timeoutMs);
    };
    if (deadline !== Infinity)
      deadlineTimer = setTimeout(() => {
        timedOut ||= 'deadline';
        controller.abort(new Error('deadline'));
      }, Math.max(0, deadline - performance.now()));
    const onAbort = () => controller.abort(o.signal?.reason);
    o.signal?.addEventListener('abort', onAbort, { once: true });
    const failure = (/** @type {unknown} */ e, /** @type {string} */ doing) => {
      if (e instanceof PakError) return e;
      if (timedOut === 'idle')
        return new PakError('timeout', `${doing} ${what} from ${url}: nothing received for ${this.opts.timeoutMs} ms`, { url, subject, cause: e });
      if (timedOut === 'deadline')
        return new PakError('timeout', `${doing} ${what} from ${url}: not done within the deadline of ${this.opts.deadlineMs} ms (deadlineMs)`, { url, subject, cause: e });
      if (o.signal?.aborted) return abortedError(o.signal, url, what);
      const pageOrigin = globalThis.location?.origin;
      if (pageOrigin && pageOrigin !== 'null' && new URL(url).origin !== pageOrigin && e instanceof TypeError)
        return new PakError('cors', `${doing} ${what} from ${url} failed (${messageOf(e)}); the bake is on ${new URL(url).origin}, another origin than this page (${pageOrigin}), so this is most likely a CORS refusal: its server must send Access-Control-Allow-Origin`, { url, subject, cause: e });
      return new PakError('network', `network error ${doing} ${what} from ${url}: ${messageOf(e)}`, { url, subject, cause: e });
    };
    try {
      arm();
      this.requests++;
      let res;
      try {
        res = await this.#fetch(url, { cache: o.cache ?? 'default', signal: controller.signal });
      } catch (e) {
        throw failure(e, 'fetching');
      }
      const cancel = () => res.body?.cancel().catch(() => {});
      if (!res.ok) {
        cancel();
        throw new PakError('http', `HTTP ${res.status}${res.statusText ? ` ${res.statusText}` : ''} fetching ${what} from ${url}`, { url, status: res.status, subject });
      }
      const type = res.headers.get('content-type') ?? '';
      if (/^\s*text\/html\b/i.test(type)) {
        cancel();
        throw new PakError('content-type', `${what} at ${url} came as ${type.split(';')[0].trim()}, not the bake's file: the server answers this path with an HTML page (a single-page-app fallback or an error page)`, { url, status: res.status, subject });
      }
      const max = o.maxBytes;
      const lengthHeader = res.headers.get('content-length');
      const total = lengthHeader !== null && /^[0-9]+$/.test(lengthHeader) ? Number(lengthHeader) : null;
      const tooLong = (/** @type {number} */ n) =>
        o.limitName
          ? new PakError('format', `${what} at ${url} is ${n === total ? '' : 'at least '}${n} bytes, more than the limit of ${max} (${o.limitName})`, { url, subject })
          : new PakError('integrity', `${what} at ${url} is ${n === total ? '' : 'at least '}${n} bytes, expected ${max}`, { url, subject, check: 'size' });
      if (total !== null && total > max) {
        cancel();
        throw tooLong(total);
      }
      try {
        // Chunk by chunk whatever the length: every chunk re-arms the idle timer, and no body
        // grows past its bound.
        if (!res.body) return new Uint8Array(await res.arrayBuffer());
        const reader = res.body.getReader();
        /** @type {Uint8Array[]} */
        const chunks = [];
        let loaded = 0;
        for (;;) {
          arm();
          const { done, value } = await reader.read();
          if (done) break;
          loaded += value.length;
          if (loaded > max) {
            reader.cancel().catch(() => {});
            throw tooLong(loaded);
          }
          chunks.push(value);
          o.onProgress?.({ phase: 'download', url, loaded, total });
        }
        if (chunks.length === 1) return chunks[0];
        const out = new Uint8Array(loaded);
        let at = 0;
        for (const c of chunks) {
          out.set(c, at);
          at += c.length;
        }
        return out;
      } catch (e) {
        throw failure(e, 'reading');
      }
    } finally {
      clearTimeout(timer);
      clearTimeout(deadlineTimer);
      o.signal?.removeEventListener('abort', onAbort);
    }
  }
}

/** A bounded least-recently-used map of verified file bytes by content address. */
class ByteCache {
  /** @param {number} maxEntries @param {number} maxBytes */
  constructor(maxEntries, maxBytes) {
    this.maxEntries = maxEntries;
    this.maxBytes = maxBytes;
    this.bytes = 0;
    /** @type {Map<string, Uint8Array>} */
    this.map = new Map();
  }

  /** @param {string} key */
  get(key) {
    const v = this.map.get(key);
    if (v) {
      this.map.delete(key);
      this.map.set(key, v);
    }
    return v;
  }

  /** @param {string} key @param {Uint8Array} value */
  set(key, value) {
    if (value.length > this.maxBytes || this.maxEntries === 0 || this.map.has(key)) return;
    this.map.set(key, value);
    this.bytes += value.length;
    for (const [k, v] of this.map) {
      if (this.map.size <= this.maxEntries && this.bytes <= this.maxBytes) break;
      this.map.delete(k);
      this.bytes -= v.length;
    }
  }

  clear() {
    this.map.clear();
    this.bytes = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// A bake

/**
 * Resolves a path the manifest gives against the bake's folder. Only http and https are accepted,
 * so that no manifest can turn a link of the page into script.
 * @param {string} rel @param {string} base @param {string} what
 */
function resolveUrl(rel, base, what) {
  let u;
  try {
    u = new URL(rel, base);
  } catch {
    throw new PakError('format', `${what} "${rel}" is not a URL relative to ${base}`);
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') throw new PakError('format', `${what} "${rel}" resolves to a ${u.protocol} URL, expected http or https`);
  return u.href;
}

/**
 * What the reader needs of Web Crypto: SHA-256 digests of Uint8Arrays, as `crypto.subtle` gives
 * them in browsers and node. (Declared here rather than as the DOM's Web Crypto interface, which a node
 * program's types do not hold; `never` lets any such digest function through.)
 * @typedef {{ digest(algorithm: 'SHA-256', data: never): Promise<ArrayBuffer> }} DigestCrypto
 */

/**
 * @typedef {RequestOptions & {
 *   fetch?: typeof fetch,
 *   subtle?: DigestCrypto,
 *   signal?: AbortSignal,
 * }} OpenOptions
 * `fetch` defaults to the global one (in node, to undici's fetch with at most `concurrency`
 * connections per server), `subtle` to `crypto.subtle` (present only in secure contexts: https,
 * or http://127.0.0.1 and localhost; in node 20 and later).
 */

/**
 * A file read and checked: its catalog entry, its bytes and where they came from. `url` is the
 * URL the bytes were read from; `shardUrl` its content address, `linkUrl` its link (schema 2).
 * `fallback` is set when a read by link found contents that do not match the catalog (a re-deploy
 * under way, or a wrong link) and the file was read by content address instead.
 * @typedef {CatalogEntry & { bytes: Uint8Array, url: string, shardUrl: string, linkUrl?: string, fallback?: PakError }} CheckedFile
 */

/**
 * A catalog entry with its URLs.
 * @typedef {CatalogEntry & { url: string, linkUrl?: string }} LocatedEntry
 */

/**
 * In node, a fetch that opens at most `connections` connections to one server and keeps them
 * alive (node's own fetch opens one per request in flight, and more while closed ones linger,
 * which a server with few connections answers by dropping some). Null outside node, or where
 * the undici package cannot be loaded: the global fetch is used then.
 * @param {number} connections
 * @returns {Promise<typeof fetch | null>}
 */
async function nodeFetch(connections) {
  if (!globalThis.process?.versions?.node) return null;
  /** @type {any} */
  let undici;
  try {
    undici = await import('undici');
  } catch {
    return null;
  }
  const dispatcher = new undici.Agent({ connections, pipelining: 1 });
  return /** @type {typeof fetch} */ ((input, init) => undici.fetch(input, { ...init, dispatcher }));
}

/**
 * Opens a bake by the URL of its folder: fetches and checks manifest.json.
 * @param {string | URL} baseUrl the folder holding manifest.json (or manifest.json itself);
 *   relative URLs are taken relative to the page
 * @param {OpenOptions} [options]
 * @returns {Promise<Bake>}
 */
export async function openBake(baseUrl, options = {}) {
  const subtle = options.subtle ?? globalThis.crypto?.subtle;
  if (!subtle)
    throw new PakError(
      'usage',
      globalThis.process?.versions?.node
        ? `crypto.subtle is not available in node ${globalThis.process.versions.node}: use node 20 or later, or pass options.subtle (node:crypto's webcrypto.subtle)`
        : 'crypto.subtle is not available: the page must be served from a secure context (https, or http://127.0.0.1 / localhost)',
    );
  /** @type {Required<RequestOptions>} */
  const opts = { ...DEFAULTS };
  for (const k of /** @type {(keyof RequestOptions)[]} */ (Object.keys(DEFAULTS))) {
    const v = options[k];
    if (v === undefined) continue;
    if (!(Number.isInteger(v) && v >= (k === 'concurrency' || k === 'timeoutMs' ? 1 : 0)))
      throw new PakError('usage', `option ${k} must be an integer of at least ${k === 'concurrency' || k === 'timeoutMs' ? 1 : 0}, found ${JSON.stringify(v)}`);
    opts[k] = v;
  }
  const fetchFn = options.fetch ?? (await nodeFetch(opts.concurrency)) ?? globalThis.fetch?.bind(globalThis);
  if (!fetchFn) throw new PakError('usage', 'no fetch function available: pass options.fetch');
  let base;
  try {
    base = new URL(baseUrl, globalThis.location?.href);
  } catch {
    throw new PakError('usage', `"${baseUrl}" is not a URL`);
  }
  // The manifest's own URL names its folder too.
  if (base.pathname.endsWith('/manifest.json')) base.pathname = base.pathname.slice(0, -'manifest.json'.length);
  if (!base.pathname.endsWith('/')) base.pathname += '/';
  base.search = '';
  base.hash = '';
  const bake = new Bake(base.href, null, new Scheduler(fetchFn, opts), subtle);
  await bake.reload({ signal: options.signal });
  return bake;
}

// After a reload that found the manifest unchanged, failures within this time do not ask again.
const RELOAD_QUIET_MS = 1000;

/**
 * An opened bake. Catalogs and the boot pack are fetched on first use and kept; files read by
 * content address are kept in a small cache. When a root file or a file by content address no
 * longer matches the opened manifest (the bake was re-deployed), the bake reloads its manifest
 * once and, if it changed, retries against the new one.
 */
export class Bake {
  /** @type {DigestCrypto} */
  #subtle;
  /** The text of the manifest in use, to tell a re-deploy from the same bake. */
  #manifestText = '';
  /** Catalogs loaded or loading, by namespace. @type {Map<string, Shared<Catalog>>} */
  #catalogs = new Map();
  /** @type {Shared<BootPack> | null} */
  #boot = null;
  /** @type {ByteCache} */
  #files;
  /** Reads by content address in flight. @type {Map<string, Shared<Uint8Array>>} */
  #fileReads = new Map();
  /** @type {Shared<boolean> | null} */
  #reloading = null;
  /** When a reload last found the manifest unchanged. */
  #unchangedAt = -Infinity;

  /**
   * @param {string} baseUrl ends with "/"
   * @param {Manifest | null} manifest null until `reload`
   * @param {Scheduler} scheduler
   * @param {DigestCrypto} subtle
   */
  constructor(baseUrl, manifest, scheduler, subtle) {
    this.baseUrl = baseUrl;
    this.manifestUrl = new URL('manifest.json', baseUrl).href;
    /** @type {Manifest} */
    this.manifest = /** @type {Manifest} */ (manifest);
    this.scheduler = scheduler;
    this.#subtle = subtle;
    /** How many times the manifest changed under this object. */
    this.generation = 0;
    this.#files = new ByteCache(scheduler.opts.cacheEntries, scheduler.opts.cacheBytes);
  }

  get version() {
    return this.manifest.version;
  }

  get namespaces() {
    return this.manifest.namespaces;
  }

  /**
   * Fetches manifest.json again (revalidating any cached copy). When it differs from the one in
   * use, it replaces it and the catalogs and boot pack are read anew. Concurrent calls share one
   * request. Resolves to whether the manifest changed.
   * @param {{ signal?: AbortSignal }} [opts]
   * @returns {Promise<boolean>}
   */
  reload(opts = {}) {
    if (!this.#reloading || this.#reloading.abandoned) {
      const reloading = new Shared(async (signal) => {
        const bytes = await this.scheduler.get(this.manifestUrl, {
          what: 'manifest.json',
          subject: 'manifest',
          maxBytes: this.scheduler.opts.maxManifestBytes,
          limitName: 'maxManifestBytes',
          cache: 'no-cache',
          signal,
        });
        let text;
        try {
          text = utf8.decode(bytes);
        } catch {
          throw new PakError('format', `manifest.json at ${this.manifestUrl}: not valid UTF-8`, { url: this.manifestUrl, subject: 'manifest' });
        }
        if (text === this.#manifestText) {
          this.#unchangedAt = performance.now();
          return false;
        }
        const manifest = parseManifest(text, this.manifestUrl);
        if (this.#manifestText !== '') this.generation++;
        this.manifest = manifest;
        this.#manifestText = text;
        this.#catalogs.clear();
        this.#boot = null;
        return true;
      });
      this.#reloading = reloading;
      const done = () => {
        if (this.#reloading === reloading) this.#reloading = null;
      };
      reloading.promise.then(done, done);
    }
    return this.#reloading.join(opts.signal, () => abortedError(opts.signal, this.manifestUrl, 'manifest.json'));
  }

  /**
   * Runs `read` against the manifest in use; when it fails in a way a re-deploy explains and the
   * manifest has changed since, runs it once more against the new one.
   * @template T
   * @param {() => Promise<T>} read
   * @param {(e: PakError) => boolean} redeployed
   * @param {AbortSignal | undefined} signal
   * @returns {Promise<T>}
   */
  async #withReload(read, redeployed, signal) {
    const generation = this.generation;
    try {
      return await read();
    } catch (e) {
      if (!(e instanceof PakError) || !redeployed(e)) throw e;
      // Another call may have reloaded already; otherwise ask the server, unless it said "no
      // change" a moment ago: a bake with many missing files would otherwise cost a manifest
      // request per failure.
      const recent = performance.now() - this.#unchangedAt < RELOAD_QUIET_MS;
      const changed = this.generation !== generation || (!recent && (await this.reload({ signal }).catch(() => false)));
      if (!changed) throw e;
      return read();
    }
  }

  /** @param {string} namespace */
  #requireNamespace(namespace) {
    if (!this.manifest.namespaces.includes(namespace))
      throw new PakError('not-found', `namespace "${namespace}" is not in the bake at ${this.baseUrl} (it has ${this.manifest.namespaces.join(', ') || 'none'})`);
  }

  /** The URL of a namespace's catalog (schema 2 with a catalog template only). @param {string} namespace */
  catalogUrl(namespace) {
    if (this.version !== 2) throw new PakError('usage', `schema-1 bake at ${this.baseUrl} has no catalogs: its manifest lists every file`);
    const t = this.manifest.catalogUrlTemplate;
    if (t === null || t === undefined)
      throw new PakError('format', `manifest.json at ${this.manifestUrl} has no catalog_url_template (null): catalogs cannot be located`, { subject: 'manifest' });
    return resolveUrl(expandTemplate(t, { namespace_slug: encodeURIComponent(namespaceSlug(namespace)) }, 'catalog_url_template'), this.baseUrl, 'catalog URL');
  }

  /** The URL of a shard by its 32-hex-digit content address (schema 2). @param {string} digest */
  shardUrl(digest) {
    if (this.version !== 2) throw new PakError('usage', `schema-1 bake at ${this.baseUrl}: shard URLs come from the manifest's listing`);
    if (!/^[0-9a-f]{32}$/.test(digest)) throw new PakError('usage', `content address "${digest}" is not 32 lower-case hex digits`);
    const t = /** @type {string} */ (this.manifest.shardUrlTemplate);
    return resolveUrl(expandTemplate(t, { sha256: digest, sha256_prefix2: digest.slice(0, 2) }, 'shard_url_template'), this.baseUrl, 'shard URL');
  }

  /** The URL of a file's link, shards/{slug}/0x{ID}.bin (schema 2). @param {string} namespace @param {number} fileId */
  linkUrl(namespace, fileId) {
    checkFileId(fileId);
    if (this.version !== 2) throw new PakError('usage', `schema-1 bake at ${this.baseUrl} has no link tree`);
    return new URL(`shards/${encodeURIComponent(namespaceSlug(namespace))}/${formatFileId(fileId)}.bin`, this.baseUrl).href;
  }

  /**
   * A namespace's catalog: fetched (revalidating any cached copy), CRC-checked and decoded once
   * (schema 2), or built from the manifest's listing (schema 1). A failed load is not kept.
   * @param {string} namespace
   * @param {CallOptions} [opts]
   * @returns {Promise<Catalog>}
   */
  catalog(namespace, opts = {}) {
    try {
      this.#requireNamespace(namespace);
    } catch (e) {
      return Promise.reject(e);
    }
    if (this.manifest.listing) return Promise.resolve(/** @type {Catalog} */ (this.manifest.listing.get(namespace)));
    let url;
    try {
      url = this.catalogUrl(namespace);
    } catch (e) {
      return Promise.reject(e);
    }
    const what = `catalog of ${namespace}`;
    if (opts.signal?.aborted) return Promise.reject(abortedError(opts.signal, url, what));
    let shared = this.#catalogs.get(namespace);
    if (!shared || shared.abandoned) {
      const catalogs = this.#catalogs;
      const loading = new Shared(async (signal) => {
        const bytes = await this.scheduler.get(url, {
          what,
          subject: 'catalog',
          maxBytes: this.scheduler.opts.maxCatalogBytes,
          limitName: 'maxCatalogBytes',
          cache: 'no-cache',
          signal,
          onProgress: opts.onProgress,
        });
        return decodeCatalog(bytes, { namespace, url });
      });
      shared = loading;
      catalogs.set(namespace, loading);
      loading.promise.catch(() => {
        if (catalogs.get(namespace) === loading) catalogs.delete(namespace);
      });
    }
    return shared.join(opts.signal, () => abortedError(opts.signal, url, what));
  }

  /**
   * The catalog entry of a file, with its shard URL (and link URL for schema 2).
   * @param {string} namespace
   * @param {number} fileId
   * @param {CallOptions} [opts]
   * @returns {Promise<LocatedEntry>}
   */
  async lookup(namespace, fileId, opts = {}) {
    checkFileId(fileId);
    const cat = await this.catalog(namespace, opts);
    const e = cat.lookup(fileId);
    if (!e) throw new PakError('not-found', `${fileKey(namespace, fileId)} is not in the catalog of ${namespace} (${cat.url ?? this.manifestUrl})`, { url: cat.url });
    if (this.version === 1) return { ...e, url: resolveUrl(/** @type {string} */ (e.url), this.baseUrl, 'shard URL') };
    return { ...e, url: this.shardUrl(e.digest), linkUrl: this.linkUrl(namespace, fileId) };
  }

  /**
   * Checks size and SHA-256 of fetched bytes against a catalog entry.
   * @param {Uint8Array} bytes @param {CatalogEntry} e @param {string} url @param {PakErrorSubject} subject
   */
  async #verify(bytes, e, url, subject) {
    const key = fileKey(e.namespace, e.fileId);
    if (bytes.length !== e.size) throw new PakError('integrity', `${key} at ${url} is ${bytes.length} bytes, the bake says ${e.size}`, { url, subject, check: 'size' });
    const digest = toHex(new Uint8Array(await this.#subtle.digest('SHA-256', /** @type {never} */ (bytes))));
    const want = e.sha256 ?? e.digest;
    if (!digest.startsWith(want))
      throw new PakError('integrity', `${key} at ${url} has SHA-256 ${digest}, the bake says ${want}${e.sha256 ? '' : '…'}`, { url, subject, check: 'digest' });
  }

  /**
   * Refuses a file whose size, as the catalog or manifest gives it, exceeds the reader's limit
   * for it: no request is made for it.
   * @param {number} size @param {'maxShardBytes' | 'maxBootPackBytes'} limitName @param {string} what
   * @param {string} url @param {PakErrorSubject} subject
   */
  #checkClaim(size, limitName, what, url, subject) {
    const limit = this.scheduler.opts[limitName];
    if (size > limit)
      throw new PakError('format', `${what} at ${url} is ${size} bytes by the ${subject === 'boot-pack' ? 'manifest' : 'catalog'}, more than the limit of ${limit} (${limitName})`, { url, subject });
  }

  /**
   * The verified bytes at a content address: from the cache, from a read in flight, or fetched.
   * @param {LocatedEntry} e @param {{ signal?: AbortSignal, fresh?: boolean }} opts
   * @returns {Promise<Uint8Array>}
   */
  async #readByAddress(e, opts) {
    const what = `shard of ${fileKey(e.namespace, e.fileId)}`;
    this.#checkClaim(e.size, 'maxShardBytes', what, e.url, 'shard');
    const key = `${e.sha256 ?? e.digest} ${e.size} ${e.url}`;
    /** @param {AbortSignal | undefined} signal */
    const read = async (signal) => {
      const bytes = await this.scheduler.get(e.url, {
        what,
        subject: 'shard',
        maxBytes: e.size,
        // A full check asks the server, not the browser's cache.
        cache: opts.fresh ? 'no-cache' : 'default',
        signal,
      });
      await this.#verify(bytes, e, e.url, 'shard');
      this.#files.set(key, bytes);
      return bytes;
    };
    if (opts.fresh) return read(opts.signal);
    const hit = this.#files.get(key);
    if (hit) return hit;
    if (opts.signal?.aborted) throw abortedError(opts.signal, e.url, what);
    let shared = this.#fileReads.get(key);
    if (!shared || shared.abandoned) {
      const reads = this.#fileReads;
      const reading = new Shared(read);
      shared = reading;
      reads.set(key, reading);
      const forget = () => {
        if (reads.get(key) === reading) reads.delete(key);
      };
      reading.promise.then(forget, forget);
    }
    return shared.join(opts.signal, () => abortedError(opts.signal, e.url, what));
  }

  /**
   * A file's bytes, fetched by content address and checked against the catalog. A shard that is
   * gone or differs makes the bake reload its manifest once (a re-deploy may have replaced it).
   * The bytes may be shared with other callers and the cache: copy them before changing them.
   * @param {string} namespace
   * @param {number} fileId
   * @param {{ signal?: AbortSignal, fresh?: boolean }} [opts] `fresh`: skip the caches and ask the server
   * @returns {Promise<CheckedFile>}
   */
  file(namespace, fileId, opts = {}) {
    return this.#withReload(
      async () => {
        const e = await this.lookup(namespace, fileId, opts);
        const bytes = await this.#readByAddress(e, opts);
        return { ...e, shardUrl: e.url, bytes };
      },
      (err) => (err.subject === 'shard' && (err.kind === 'integrity' || err.status === 404)) || err.subject === 'catalog',
      opts.signal,
    );
  }

  /**
   * A file's bytes, fetched through its link path and checked against the catalog (schema 2).
   * Contents that do not match the catalog (during a re-deploy the link may already point at new
   * contents the published catalog does not describe yet) are read by content address instead,
   * and `fallback` holds what the link gave; `fallback: false` reports the mismatch instead.
   * @param {string} namespace
   * @param {number} fileId
   * @param {{ signal?: AbortSignal, fresh?: boolean, fallback?: boolean }} [opts]
   * @returns {Promise<CheckedFile>}
   */
  async fileByLink(namespace, fileId, opts = {}) {
    const url = this.linkUrl(namespace, fileId);
    const e = await this.lookup(namespace, fileId, opts);
    try {
      const what = `link of ${fileKey(namespace, fileId)}`;
      this.#checkClaim(e.size, 'maxShardBytes', what, url, 'link');
      // The link tree keeps its names across re-deploys, and a server's validator for a link
      // (nginx's ETag: the target's time and size) may stay the same when it is re-pointed at
      // other contents: links are never answered from the browser's cache.
      const bytes = await this.scheduler.get(url, { what, subject: 'link', maxBytes: e.size, cache: 'no-store', signal: opts.signal });
      await this.#verify(bytes, e, url, 'link');
      return { ...e, url, shardUrl: e.url, bytes };
    } catch (err) {
      if (opts.fallback === false || !(err instanceof PakError && err.subject === 'link' && err.kind === 'integrity')) throw err;
      const f = await this.file(namespace, fileId, opts);
      return { ...f, linkUrl: url, fallback: err };
    }
  }

  /**
   * The boot pack: fetched, checked against the manifest's size and SHA-256, opened. One that
   * does not match makes the bake reload its manifest once.
   * @param {CallOptions} [opts]
   * @returns {Promise<BootPack>}
   */
  bootPack(opts = {}) {
    return this.#withReload(() => this.#loadBootPack(opts), (err) => err.subject === 'boot-pack' && err.kind === 'integrity', opts.signal);
  }

  /** @param {CallOptions} opts @returns {Promise<BootPack>} */
  #loadBootPack(opts) {
    const bp = this.manifest.bootPack;
    let url;
    try {
      url = resolveUrl(bp.url, this.baseUrl, 'boot pack URL');
      this.#checkClaim(bp.size, 'maxBootPackBytes', 'boot pack', url, 'boot-pack');
    } catch (e) {
      return Promise.reject(e);
    }
    if (opts.signal?.aborted) return Promise.reject(abortedError(opts.signal, url, 'boot pack'));
    if (!this.#boot || this.#boot.abandoned) {
      const boot = new Shared(async (signal) => {
        const bytes = await this.scheduler.get(url, { what: 'boot pack', subject: 'boot-pack', maxBytes: bp.size, cache: 'no-cache', signal, onProgress: opts.onProgress });
        if (bytes.length !== bp.size)
          throw new PakError('integrity', `boot pack at ${url} is ${bytes.length} bytes, manifest.json says ${bp.size}`, { url, subject: 'boot-pack', check: 'size' });
        const digest = toHex(new Uint8Array(await this.#subtle.digest('SHA-256', /** @type {never} */ (bytes))));
        if (digest !== bp.sha256)
          throw new PakError('integrity', `boot pack at ${url} has SHA-256 ${digest}, manifest.json says ${bp.sha256}`, { url, subject: 'boot-pack', check: 'digest' });
        return new BootPack(bytes, url, { maxEntryBytes: this.scheduler.opts.maxEntryBytes });
      });
      this.#boot = boot;
      boot.promise.catch(() => {
        if (this.#boot === boot) this.#boot = null;
      });
    }
    return this.#boot.join(opts.signal, () => abortedError(opts.signal, url, 'boot pack'));
  }
}

/** The boot archive of a bake, checked against the manifest. */
export class BootPack extends Archive {
  /** @param {Uint8Array} bytes @param {string} url @param {{ maxEntryBytes?: number }} [limits] */
  constructor(bytes, url, limits = {}) {
    super(bytes, { url, name: 'boot pack', subject: 'boot-pack', maxEntryBytes: limits.maxEntryBytes });
    this.size = bytes.length;
  }
}
