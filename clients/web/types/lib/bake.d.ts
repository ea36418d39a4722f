/**
 * Opens a bake by the URL of its folder: fetches and checks manifest.json.
 * @param {string | URL} baseUrl the folder holding manifest.json (or manifest.json itself);
 *   relative URLs are taken relative to the page
 * @param {OpenOptions} [options]
 * @returns {Promise<Bake>}
 */
export function openBake(baseUrl: string | URL, options?: OpenOptions): Promise<Bake>;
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
import type { Manifest } from './manifest.js';
import { Scheduler } from './scheduler.js';
import type { CallOptions } from './scheduler.js';
import type { Catalog } from './catalog.js';
import { BootPack } from './archive.js';
import type { RequestOptions } from './options.js';
import type { CatalogEntry } from './catalog.js';
import { PakError } from './errors.js';
