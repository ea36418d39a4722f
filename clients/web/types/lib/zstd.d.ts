/**
 * Decompresses stored zstd data that must yield exactly `size` bytes. Output grows only as bytes
 * arrive and never past `size`; the window is bounded before any allocation.
 * @param {Uint8Array} stored
 * @param {number} size
 * @returns {Uint8Array} the output, shorter than `size` when the data ends early
 * @throws {Error} data that is not valid zstd or would yield more than `size` bytes
 */
export function decompressZstd(stored: Uint8Array, size: number): Uint8Array;
/**
 * decompressZstd in steps that give the event loop back every few milliseconds, so that a large
 * or hostile entry neither blocks the page nor outlives an abort.
 * @param {Uint8Array} stored
 * @param {number} size
 * @param {{ signal?: AbortSignal }} [opts]
 * @returns {Promise<Uint8Array>} the output, shorter than `size` when the data ends early
 * @throws {Error} data that is not valid zstd or would yield more than `size` bytes; the signal's reason
 */
export function decompressZstdAsync(stored: Uint8Array, size: number, opts?: {
    signal?: AbortSignal;
}): Promise<Uint8Array>;
