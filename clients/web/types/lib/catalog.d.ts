/** CRC-32 as zlib computes it (check value 0xCBF43926 for "123456789"). @param {Uint8Array} bytes */
export function crc32(bytes: Uint8Array): number;
/**
 * Decodes a namespace catalog (header, LEB128 records, CRC-32, trailer) into a Catalog, which
 * keeps a view of `bytes` for the digests (do not modify them afterwards). The entry count in the
 * header buys no memory beyond what the bytes can hold.
 * @param {Uint8Array} bytes
 * @param {{ namespace?: string, url?: string }} [info] for the result and the messages
 * @returns {Catalog}
 */
export function decodeCatalog(bytes: Uint8Array, info?: {
    namespace?: string;
    url?: string;
}): Catalog;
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
    constructor(namespace: string, ids: Uint32Array, sizes: Uint32Array | Float64Array, digestBytes: Uint8Array, digestOffsets: Uint32Array, extra?: {
        url?: string;
        flags?: number;
        sha256?: string[];
        urls?: string[];
    });
    namespace: string;
    /** @type {Uint32Array} */
    ids: Uint32Array;
    /** @type {Uint32Array | Float64Array} */
    sizes: Uint32Array | Float64Array;
    /** @type {Uint8Array} */
    digestBytes: Uint8Array;
    /** @type {Uint32Array} */
    digestOffsets: Uint32Array;
    url: string | undefined;
    flags: number;
    /** Schema 1 only: the full SHA-256 and the shard URL of each entry. */
    sha256: string[] | undefined;
    urls: string[] | undefined;
    get length(): number;
    /** The position of the first entry with this id, or -1. @param {number} id */
    indexOf(id: number): number;
    /** The 16-byte content address of entry i (a view, not a copy). @param {number} i @returns {Uint8Array} */
    digest(i: number): Uint8Array;
    /** The 32-hex-digit content address of entry i. @param {number} i */
    digestHex(i: number): string;
    /** @param {number} i @returns {CatalogEntry} */
    entry(i: number): CatalogEntry;
    /** The entry of a file id, or null. @param {number} id */
    lookup(id: number): CatalogEntry | null;
    /** The sum of all sizes, in bytes. */
    totalBytes(): number;
}
/**
 * `digest` is the 32-hex-digit content address (the first 16 bytes of the SHA-256);
 * `sha256` and `url` are given by schema-1 bakes, whose listing names both.
 */
export type CatalogEntry = {
    namespace: string;
    fileId: number;
    size: number;
    digest: string;
    sha256?: string;
    url?: string;
};
