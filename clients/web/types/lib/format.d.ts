/**
 * The nesting depth of a JSON text (brackets outside strings), counted only up to `stop` + 1.
 * @param {string} text @param {number} stop
 */
export function jsonDepth(text: string, stop: number): number;
/** -1, 0 or 1 by unsigned byte-wise order. @param {Uint8Array} a @param {Uint8Array} b */
export function compareBytes(a: Uint8Array, b: Uint8Array): 0 | 1 | -1;
/** Byte-wise order of the UTF-8 encodings, the order the bake sorts labels in. */
export function compareUtf8(a: string, b: string): 0 | 1 | -1;
export function hex32(v: number): string;
export function u32(b: Uint8Array, o: number): number;
/** The UTF-8 bytes of a string. @type {(s: string) => Uint8Array} */
export const bytesOf: (s: string) => Uint8Array;
export const utf8: TextDecoder;
export const MAX_JSON_DEPTH: 64;
/** The version of the catalog format this reader reads. */
export const CATALOG_VERSION: 1;
