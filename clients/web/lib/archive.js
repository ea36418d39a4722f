// QFA archives in memory, the boot pack among them: header, spans and index checked, entries read.
import { checkFileId } from './calls.js';
import { PakError } from './errors.js';
import { bytesOf, compareBytes, utf8 } from './format.js';
import { fileKey, toHex } from './names.js';
import { DEFAULTS } from './options.js';
import { decompressZstd, decompressZstdAsync } from './zstd.js';
/** @import { PakErrorKind, PakErrorSubject } from './errors.js' */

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

/** The boot archive of a bake, checked against the manifest. */
export class BootPack extends Archive {
  /** @param {Uint8Array} bytes @param {string} url @param {{ maxEntryBytes?: number }} [limits] */
  constructor(bytes, url, limits = {}) {
    super(bytes, { url, name: 'boot pack', subject: 'boot-pack', maxEntryBytes: limits.maxEntryBytes });
    this.size = bytes.length;
  }
}
