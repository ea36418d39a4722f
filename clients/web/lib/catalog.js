// Namespace catalogs: their decoder, the CRC-32 it checks, and the Catalog it makes.
import { PakError } from './errors.js';
import { bytesOf, CATALOG_VERSION, hex32, u32 } from './format.js';
import { toHex } from './names.js';
/** @import { PakErrorKind } from './errors.js' */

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

const CATALOG_MAGIC = bytesOf('QFNS');
const CATALOG_TRAILER = bytesOf('SNFQ');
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
