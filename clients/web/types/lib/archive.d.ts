export const QFA_FLAG_ZSTD: 1;
export const QFA_FLAG_SKIP_WHOLE_LOAD: 4;
/**
 * A QFA archive held in memory: header and namespace spans checked at open, index records read
 * on demand, entries served by (namespace, id) with two binary searches.
 */
export class Archive {
    /**
     * Checks the header and the namespace metadata. Throws PakError('format') naming the fault.
     * @param {Uint8Array} bytes
     * @param {{ url?: string, name?: string, subject?: PakErrorSubject, maxEntryBytes?: number }} [info]
     *   `maxEntryBytes`: the largest entry the archive hands out (default DEFAULTS.maxEntryBytes)
     */
    constructor(bytes: Uint8Array, info?: {
        url?: string;
        name?: string;
        subject?: PakErrorSubject;
        maxEntryBytes?: number;
    });
    /** @type {Uint8Array} */
    bytes: Uint8Array;
    maxEntryBytes: number;
    url: string | undefined;
    /** @type {PakErrorSubject | undefined} */
    subject: PakErrorSubject | undefined;
    where: string;
    entryCount: number;
    indexOffset: number;
    metadataSize: number;
    spans: {
        namespace: string;
        start: number;
        count: number;
    }[];
    /** @param {PakErrorKind} kind @param {string} msg */
    error(kind: PakErrorKind, msg: string): PakError;
    /** The namespaces of the archive, in index order. */
    get namespaces(): string[];
    /**
     * The index record at a position below entryCount. Its namespace is validated.
     * @param {number} i
     * @returns {ArchiveEntry}
     */
    entryAt(i: number): ArchiveEntry;
    /** Every index record, in index order. */
    entries(): ArchiveEntry[];
    /**
     * The index record of (namespace, id), or null. Two binary searches: the namespace spans, then
     * the file ids inside the span (the index is sorted by namespace, then id).
     * @param {string} namespace
     * @param {number} fileId
     * @returns {ArchiveEntry | null}
     */
    find(namespace: string, fileId: number): ArchiveEntry | null;
    /**
     * The contents of an entry, decompressed when stored as zstd, exactly `entry.size` bytes.
     * @param {ArchiveEntry} entry
     * @returns {Uint8Array}
     */
    readEntry(entry: ArchiveEntry): Uint8Array;
    /**
     * readEntry in steps that yield to the event loop while a compressed entry is decoded.
     * @param {ArchiveEntry} entry
     * @param {{ signal?: AbortSignal }} [opts]
     * @returns {Promise<Uint8Array>}
     */
    readEntryAsync(entry: ArchiveEntry, opts?: {
        signal?: AbortSignal;
    }): Promise<Uint8Array>;
    /**
     * The contents of (namespace, id). A file the archive does not hold is PakError('not-found').
     * @param {string} namespace
     * @param {number} fileId
     * @returns {Uint8Array}
     */
    read(namespace: string, fileId: number): Uint8Array;
    /**
     * read in steps that yield to the event loop while a compressed entry is decoded.
     * @param {string} namespace
     * @param {number} fileId
     * @param {{ signal?: AbortSignal }} [opts]
     * @returns {Promise<Uint8Array>}
     */
    readAsync(namespace: string, fileId: number, opts?: {
        signal?: AbortSignal;
    }): Promise<Uint8Array>;
    #private;
}
/** The boot archive of a bake, checked against the manifest. */
export class BootPack extends Archive {
    /** @param {Uint8Array} bytes @param {string} url @param {{ maxEntryBytes?: number }} [limits] */
    constructor(bytes: Uint8Array, url: string, limits?: {
        maxEntryBytes?: number;
    });
    size: number;
}
/**
 * One index record of an archive.
 */
export type ArchiveEntry = {
    index: number;
    namespace: string;
    fileId: number;
    typeId: number;
    offset: number;
    size: number;
    compSize: number;
    flags: number;
};
import type { PakErrorSubject } from './errors.js';
import type { PakErrorKind } from './errors.js';
import { PakError } from './errors.js';
