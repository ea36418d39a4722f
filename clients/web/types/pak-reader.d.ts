/** Lower-case hex of `bytes`. @param {Uint8Array} bytes */
export function toHex(bytes: Uint8Array): string;
/** A file id as the bake spells it: "0x" and eight upper-case hex digits. @param {number} id */
export function formatFileId(id: number): string;
/** `label:0xID`, the key the bake uses for one file. @param {string} ns @param {number} id */
export function fileKey(ns: string, id: number): string;
/** The namespace label with every "/" replaced by "-": its folder and file name in a bake. */
export function namespaceSlug(label: string): string;
/**
 * Parses a file id given as decimal or as hex with a 0x prefix ("0x0E000002", "234881026").
 * @param {string | number} text
 * @returns {number}
 */
export function parseFileId(text: string | number): number;
/**
 * Expands a URL template of the manifest. Every placeholder in the template must have a value;
 * an unknown one is an error rather than a literal brace in a URL.
 * @param {string} template
 * @param {Record<string, string>} values
 * @param {string} [what] the manifest field, for the message
 */
export function expandTemplate(template: string, values: Record<string, string>, what?: string): string;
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
/**
 * Checks and normalises a manifest.json document of schema 1 or 2.
 * @param {string} text
 * @param {string} [url]
 * @returns {Manifest}
 */
export function parseManifest(text: string, url?: string): Manifest;
/**
 * Opens a bake by the URL of its folder: fetches and checks manifest.json.
 * @param {string | URL} baseUrl the folder holding manifest.json (or manifest.json itself);
 *   relative URLs are taken relative to the page
 * @param {OpenOptions} [options]
 * @returns {Promise<Bake>}
 */
export function openBake(baseUrl: string | URL, options?: OpenOptions): Promise<Bake>;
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
    constructor(kind: PakErrorKind, message: string, info?: {
        url?: string;
        status?: number;
        cause?: unknown;
        subject?: PakErrorSubject;
        check?: PakErrorCheck;
    });
    /** @type {PakErrorKind} */
    kind: PakErrorKind;
    /** @type {string | undefined} */
    url: string | undefined;
    /** @type {number | undefined} */
    status: number | undefined;
    /** @type {PakErrorSubject | undefined} */
    subject: PakErrorSubject | undefined;
    /** @type {PakErrorCheck | undefined} */
    check: PakErrorCheck | undefined;
}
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
export const DEFAULTS: Readonly<{
    concurrency: 16;
    timeoutMs: 30000;
    deadlineMs: 0;
    retries: 2;
    retryDelayMs: 250;
    cacheEntries: 256;
    cacheBytes: number;
    maxManifestBytes: number;
    maxCatalogBytes: number;
    maxShardBytes: number;
    maxBootPackBytes: number;
    maxEntryBytes: number;
}>;
/**
 * Bounds the requests of one bake: at most `concurrency` in flight, the rest wait in order;
 * identical GETs in flight at once share one request; failures that may pass are retried.
 */
export class Scheduler {
    /** @param {typeof fetch} fetchFn @param {Required<RequestOptions>} opts */
    constructor(fetchFn: typeof fetch, opts: Required<RequestOptions>);
    opts: Required<RequestOptions>;
    active: number;
    /** Requests made, attempts included, since the scheduler was created. */
    requests: number;
    /**
     * The body of a GET, bounded, with retries. Callers asking for the same URL the same way while
     * a request is in flight share it; the request is abandoned only when every one of them aborts.
     * @param {string} url
     * @param {GetOptions} o
     * @returns {Promise<Uint8Array>}
     */
    get(url: string, o: GetOptions): Promise<Uint8Array>;
    #private;
}
/**
 * An opened bake. Catalogs and the boot pack are fetched on first use and kept; files read by
 * content address are kept in a small cache. When a root file or a file by content address no
 * longer matches the opened manifest (the bake was re-deployed), the bake reloads its manifest
 * once and, if it changed, retries against the new one.
 */
export class Bake {
    /**
     * @param {string} baseUrl ends with "/"
     * @param {Manifest | null} manifest null until `reload`
     * @param {Scheduler} scheduler
     * @param {DigestCrypto} subtle
     */
    constructor(baseUrl: string, manifest: Manifest | null, scheduler: Scheduler, subtle: DigestCrypto);
    baseUrl: string;
    manifestUrl: string;
    /** @type {Manifest} */
    manifest: Manifest;
    scheduler: Scheduler;
    /** How many times the manifest changed under this object. */
    generation: number;
    get version(): 2 | 1;
    get namespaces(): string[];
    /**
     * Fetches manifest.json again (revalidating any cached copy). When it differs from the one in
     * use, it replaces it and the catalogs and boot pack are read anew. Concurrent calls share one
     * request. Resolves to whether the manifest changed.
     * @param {{ signal?: AbortSignal }} [opts]
     * @returns {Promise<boolean>}
     */
    reload(opts?: {
        signal?: AbortSignal;
    }): Promise<boolean>;
    /** The URL of a namespace's catalog (schema 2 with a catalog template only). @param {string} namespace */
    catalogUrl(namespace: string): string;
    /** The URL of a shard by its 32-hex-digit content address (schema 2). @param {string} digest */
    shardUrl(digest: string): string;
    /** The URL of a file's link, shards/{slug}/0x{ID}.bin (schema 2). @param {string} namespace @param {number} fileId */
    linkUrl(namespace: string, fileId: number): string;
    /**
     * A namespace's catalog: fetched (revalidating any cached copy), CRC-checked and decoded once
     * (schema 2), or built from the manifest's listing (schema 1). A failed load is not kept.
     * @param {string} namespace
     * @param {CallOptions} [opts]
     * @returns {Promise<Catalog>}
     */
    catalog(namespace: string, opts?: CallOptions): Promise<Catalog>;
    /**
     * The catalog entry of a file, with its shard URL (and link URL for schema 2).
     * @param {string} namespace
     * @param {number} fileId
     * @param {CallOptions} [opts]
     * @returns {Promise<LocatedEntry>}
     */
    lookup(namespace: string, fileId: number, opts?: CallOptions): Promise<LocatedEntry>;
    /**
     * A file's bytes, fetched by content address and checked against the catalog. A shard that is
     * gone or differs makes the bake reload its manifest once (a re-deploy may have replaced it).
     * The bytes may be shared with other callers and the cache: copy them before changing them.
     * @param {string} namespace
     * @param {number} fileId
     * @param {{ signal?: AbortSignal, fresh?: boolean }} [opts] `fresh`: skip the caches and ask the server
     * @returns {Promise<CheckedFile>}
     */
    file(namespace: string, fileId: number, opts?: {
        signal?: AbortSignal;
        fresh?: boolean;
    }): Promise<CheckedFile>;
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
    fileByLink(namespace: string, fileId: number, opts?: {
        signal?: AbortSignal;
        fresh?: boolean;
        fallback?: boolean;
    }): Promise<CheckedFile>;
    /**
     * The boot pack: fetched, checked against the manifest's size and SHA-256, opened. One that
     * does not match makes the bake reload its manifest once.
     * @param {CallOptions} [opts]
     * @returns {Promise<BootPack>}
     */
    bootPack(opts?: CallOptions): Promise<BootPack>;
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
 * What the reader needs of Web Crypto: SHA-256 digests of Uint8Arrays, as `crypto.subtle` gives
 * them in browsers and node. (Declared here rather than as the DOM's Web Crypto interface, which a node
 * program's types do not hold; `never` lets any such digest function through.)
 */
export type DigestCrypto = {
    digest(algorithm: "SHA-256", data: never): Promise<ArrayBuffer>;
};
/**
 * `fetch` defaults to the global one (in node, to undici's fetch with at most `concurrency`
 * connections per server), `subtle` to `crypto.subtle` (present only in secure contexts: https,
 * or http://127.0.0.1 and localhost; in node 20 and later).
 */
export type OpenOptions = RequestOptions & {
    fetch?: typeof fetch;
    subtle?: DigestCrypto;
    signal?: AbortSignal;
};
/**
 * A file read and checked: its catalog entry, its bytes and where they came from. `url` is the
 * URL the bytes were read from; `shardUrl` its content address, `linkUrl` its link (schema 2).
 * `fallback` is set when a read by link found contents that do not match the catalog (a re-deploy
 * under way, or a wrong link) and the file was read by content address instead.
 */
export type CheckedFile = CatalogEntry & {
    bytes: Uint8Array;
    url: string;
    shardUrl: string;
    linkUrl?: string;
    fallback?: PakError;
};
/**
 * A catalog entry with its URLs.
 */
export type LocatedEntry = CatalogEntry & {
    url: string;
    linkUrl?: string;
};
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
 */
export type PakErrorKind = "network" | "cors" | "timeout" | "aborted" | "http" | "content-type" | "format" | "integrity" | "not-found" | "usage";
/**
 * The file a PakError is about, when it is about one of the bake's files.
 */
export type PakErrorSubject = "manifest" | "catalog" | "shard" | "link" | "boot-pack";
/**
 * What an `integrity` error found: the size, the SHA-256 or the CRC-32 disagrees.
 */
export type PakErrorCheck = "size" | "digest" | "crc";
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
/**
 * `listing` is schema 1's per-file list, turned into one Catalog per namespace.
 */
export type Manifest = {
    version: 1 | 2;
    generatedAt: string;
    source: {
        portal_dat_iteration: number;
        cell_dat_iteration: number;
        local_dat_iteration: number;
    };
    bootPack: {
        url: string;
        size: number;
        sha256: string;
        covers?: string[];
    };
    namespaces: string[];
    catalogVersion?: number;
    shardUrlTemplate?: string;
    catalogUrlTemplate?: string | null;
    listing?: Map<string, Catalog>;
};
export type Progress = {
    phase: "download";
    url: string;
    loaded: number;
    total: number | null;
};
export type ProgressCallback = (p: Progress) => void;
/**
 * What every call that fetches accepts. `signal` aborts this caller's call alone: a request that
 * other callers share goes on until every one of them has aborted.
 */
export type CallOptions = {
    signal?: AbortSignal;
    onProgress?: ProgressCallback;
};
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
 */
export type RequestOptions = {
    concurrency?: number;
    timeoutMs?: number;
    deadlineMs?: number;
    retries?: number;
    retryDelayMs?: number;
    cacheEntries?: number;
    cacheBytes?: number;
    maxManifestBytes?: number;
    maxCatalogBytes?: number;
    maxShardBytes?: number;
    maxBootPackBytes?: number;
    maxEntryBytes?: number;
};
/**
 * How the HTTP cache of a browser may answer a request (the values of fetch's `cache` this module
 * uses; node's fetch has no HTTP cache).
 */
export type CacheMode = "default" | "no-cache" | "no-store";
/**
 * One GET: what it is for the messages, the most bytes it may bring, how the HTTP cache may answer.
 */
export type GetOptions = {
    what: string;
    subject: PakErrorSubject;
    maxBytes: number;
    limitName?: string;
    cache?: CacheMode;
    signal?: AbortSignal;
    onProgress?: ProgressCallback;
};
