// zstd data of boot pack entries: frames checked first, output bounded, decoded whole or in steps.
//
// The decoder comes from the `fzstd` package (a browser page maps the bare name with an import
// map; node resolves it from node_modules).
import { Decompress } from 'fzstd';
import { hex32, u32 } from './format.js';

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
