// Internal: little-endian reads, UTF-8, byte-wise order, JSON nesting, the catalog format version.

export const hex32 = (/** @type {number} */ v) => '0x' + (v >>> 0).toString(16).toUpperCase().padStart(8, '0');
export const u32 = (/** @type {Uint8Array} */ b, /** @type {number} */ o) => (b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (b[o + 3] << 24)) >>> 0;
/** The UTF-8 bytes of a string. @type {(s: string) => Uint8Array} */
export const bytesOf = (s) => new TextEncoder().encode(s);

// A byte order mark is kept, not skipped: a manifest.json that starts with one is refused, as
// `verify` refuses it.
export const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

// JSON.parse recurses per level: a document nested millions deep costs seconds and a gigabyte
// before it fails. The bake's JSON documents nest three levels.
export const MAX_JSON_DEPTH = 64;

/**
 * The nesting depth of a JSON text (brackets outside strings), counted only up to `stop` + 1.
 * @param {string} text @param {number} stop
 */
export function jsonDepth(text, stop) {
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

/** -1, 0 or 1 by unsigned byte-wise order. @param {Uint8Array} a @param {Uint8Array} b */
export function compareBytes(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return a.length === b.length ? 0 : a.length < b.length ? -1 : 1;
}

/** Byte-wise order of the UTF-8 encodings, the order the bake sorts labels in. */
export function compareUtf8(/** @type {string} */ a, /** @type {string} */ b) {
  return compareBytes(bytesOf(a), bytesOf(b));
}

/** The version of the catalog format this reader reads. */
export const CATALOG_VERSION = 1;
