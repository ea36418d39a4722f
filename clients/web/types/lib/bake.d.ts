/**
 * Opens a bake by the URL of its folder: fetches and checks manifest.json and, where the bake keeps
 * generations, the index of the generation it publishes (the bake is then pinned to it).
 * @param {string | URL} baseUrl the folder holding manifest.json (or manifest.json itself);
 *   relative URLs are taken relative to the page
 * @param {OpenOptions} [options]
 * @returns {Promise<Bake>}
 */
export function openBake(baseUrl: string | URL, options?: OpenOptions): Promise<Bake>;
/**
 * An opened bake. Catalogs and the boot pack are fetched on first use and kept; files read by
 * content address are kept in a small cache. Where the bake keeps generations, the bake is pinned
 * to the generation whose manifest it read: catalogs and the boot pack come from that
 * generation's copies stored by content, whatever is deployed meanwhile, until `reload()` (or a
 * new bake from `latest()`) moves to the latest. Without generations, when a root file or a file
 * by content address no longer matches the opened manifest (the bake was re-deployed), the bake
 * reloads its manifest once and, if it changed, retries against the new one.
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
    /** Whether the bake pins itself to the generation it reads, where the bake keeps generations. */
    pins: boolean;
    /** How many times the manifest in use changed under this object (not a generation's number). */
    generation: number;
    get version(): 2 | 1;
    get namespaces(): string[];
    /**
     * The generation this bake reads (number, publication time, its index and the index's URL), or
     * null for a bake without generations (schema 1, or baked by a version that kept none).
     * @returns {PinnedGeneration | null}
     */
    get pinned(): PinnedGeneration | null;
    /**
     * A new bake reading the generation `manifest.json` publishes now, with this bake's requests
     * (scheduler) and options; this bake stays on its own generation.
     * @param {{ signal?: AbortSignal }} [opts]
     * @returns {Promise<Bake>}
     */
    latest(opts?: {
        signal?: AbortSignal;
    }): Promise<Bake>;
    /**
     * The folder's history, generations.json (revalidated with the server): the generations it
     * lists, newest first. Null for a bake without generations. A listed generation whose index is
     * gone has been forgotten (`openGeneration` rejects it with `generation-gone`).
     * @param {{ signal?: AbortSignal }} [opts]
     * @returns {Promise<GenerationHistory | null>}
     */
    generations(opts?: {
        signal?: AbortSignal;
    }): Promise<GenerationHistory | null>;
    /**
     * A new bake pinned to a generation the folder holds (an entry of `generations()`): its index and
     * its manifest's copy are read and checked, then it reads like a bake opened at that generation.
     * @param {GenerationEntry} entry
     * @param {{ signal?: AbortSignal }} [opts]
     * @returns {Promise<Bake>}
     */
    openGeneration(entry: GenerationEntry, opts?: {
        signal?: AbortSignal;
    }): Promise<Bake>;
    /**
     * Fetches manifest.json again (revalidating any cached copy). When it differs from the one in
     * use, it replaces it, the bake is pinned to its generation (when the bake keeps generations)
     * and the catalogs and boot pack are read anew: this moves the bake to the latest generation.
     * Concurrent calls share one request. Resolves to whether the manifest changed.
     * @param {{ signal?: AbortSignal }} [opts]
     * @returns {Promise<boolean>}
     */
    reload(opts?: {
        signal?: AbortSignal;
    }): Promise<boolean>;
    /**
     * The URL a namespace's catalog is read from (schema 2): its copy stored by content when the
     * bake is pinned to a generation, else the catalog template's path.
     * @param {string} namespace
     */
    catalogUrl(namespace: string): string;
    /** The URL of a shard by its 32-hex-digit content address (schema 2). @param {string} digest */
    shardUrl(digest: string): string;
    /** The URL of a file's link, shards/{slug}/0x{ID}.bin (schema 2). @param {string} namespace @param {number} fileId */
    linkUrl(namespace: string, fileId: number): string;
    /**
     * A namespace's catalog: fetched (revalidating any cached copy; pinned to a generation, its copy
     * stored by content, checked against the index's size and SHA-256), CRC-checked and decoded once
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
     * A link is the latest generation's: contents that do not match the catalog in use (during a
     * re-deploy the link may already point at new contents the published catalog does not describe
     * yet; pinned to an older generation, the file may have changed or, then answering 404, gone
     * since) are read by content address instead, and `fallback` holds what the link gave;
     * `fallback: false` reports the mismatch instead.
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
     * The boot pack: fetched (pinned to a generation, its copy stored by content), checked against
     * the manifest's size and SHA-256, opened. One that does not match makes an unpinned bake reload
     * its manifest once.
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
 * or http://127.0.0.1 and localhost; in node 20 and later). `pin: false` reads the published root
 * files (manifest/{slug}.bin, boot.qfa) as a bake without generations does, even where the bake
 * keeps them: what readers of the earlier layout see (the deployment page checks that view).
 */
export type OpenOptions = RequestOptions & {
    fetch?: typeof fetch;
    subtle?: DigestCrypto;
    signal?: AbortSignal;
    pin?: boolean;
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
 * The generation a bake is pinned to: its index, and the index's URL.
 */
export type PinnedGeneration = GenerationIndex & {
    url: string;
};
/**
 * What a bake knows of the generation it is pinned to: `gone` whether its index has been found
 * missing, `asking` a check of it in flight.
 */
export type Pin = {
    generation: PinnedGeneration;
    gone: boolean;
    asking: Promise<void> | null;
};
import type { Manifest } from './manifest.js';
import { Scheduler } from './scheduler.js';
import type { GenerationHistory } from './generation.js';
import type { GenerationEntry } from './generation.js';
import type { CallOptions } from './scheduler.js';
import type { Catalog } from './catalog.js';
import { BootPack } from './archive.js';
import type { RequestOptions } from './options.js';
import type { CatalogEntry } from './catalog.js';
import { PakError } from './errors.js';
import type { GenerationIndex } from './generation.js';
