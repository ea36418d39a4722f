// An opened bake: openBake, the manifest and its reloads, the generation it is pinned to, catalogs,
// files, links and the boot pack.
import { BootPack } from './archive.js';
import { abortedError, checkFileId, Shared } from './calls.js';
import { decodeCatalog } from './catalog.js';
import { PakError } from './errors.js';
import { utf8 } from './format.js';
import { generationIndexPath, parseGenerationHistory, parseGenerationIndex } from './generation.js';
import { parseManifest } from './manifest.js';
import { expandTemplate, fileKey, formatFileId, namespaceSlug, toHex } from './names.js';
import { DEFAULTS } from './options.js';
import { Scheduler } from './scheduler.js';
/** @import { Catalog, CatalogEntry } from './catalog.js' */
/** @import { PakErrorSubject } from './errors.js' */
/** @import { ContentFile, GenerationEntry, GenerationHistory, GenerationIndex } from './generation.js' */
/** @import { Manifest } from './manifest.js' */
/** @import { RequestOptions } from './options.js' */
/** @import { CallOptions } from './scheduler.js' */

/** A bounded least-recently-used map of verified file bytes by content address. */
class ByteCache {
  /** @param {number} maxEntries @param {number} maxBytes */
  constructor(maxEntries, maxBytes) {
    this.maxEntries = maxEntries;
    this.maxBytes = maxBytes;
    this.bytes = 0;
    /** @type {Map<string, Uint8Array>} */
    this.map = new Map();
  }

  /** @param {string} key */
  get(key) {
    const v = this.map.get(key);
    if (v) {
      this.map.delete(key);
      this.map.set(key, v);
    }
    return v;
  }

  /** @param {string} key @param {Uint8Array} value */
  set(key, value) {
    if (value.length > this.maxBytes || this.maxEntries === 0 || this.map.has(key)) return;
    this.map.set(key, value);
    this.bytes += value.length;
    for (const [k, v] of this.map) {
      if (this.map.size <= this.maxEntries && this.bytes <= this.maxBytes) break;
      this.map.delete(k);
      this.bytes -= v.length;
    }
  }

  clear() {
    this.map.clear();
    this.bytes = 0;
  }
}

/**
 * Resolves a path the manifest gives against the bake's folder. Only http and https are accepted,
 * so that no manifest can turn a link of the page into script.
 * @param {string} rel @param {string} base @param {string} what
 */
function resolveUrl(rel, base, what) {
  let u;
  try {
    u = new URL(rel, base);
  } catch {
    throw new PakError('format', `${what} "${rel}" is not a URL relative to ${base}`);
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') throw new PakError('format', `${what} "${rel}" resolves to a ${u.protocol} URL, expected http or https`);
  return u.href;
}

/**
 * What the reader needs of Web Crypto: SHA-256 digests of Uint8Arrays, as `crypto.subtle` gives
 * them in browsers and node. (Declared here rather than as the DOM's Web Crypto interface, which a node
 * program's types do not hold; `never` lets any such digest function through.)
 * @typedef {{ digest(algorithm: 'SHA-256', data: never): Promise<ArrayBuffer> }} DigestCrypto
 */

/**
 * @typedef {RequestOptions & {
 *   fetch?: typeof fetch,
 *   subtle?: DigestCrypto,
 *   signal?: AbortSignal,
 *   pin?: boolean,
 * }} OpenOptions
 * `fetch` defaults to the global one (in node, to undici's fetch with at most `concurrency`
 * connections per server), `subtle` to `crypto.subtle` (present only in secure contexts: https,
 * or http://127.0.0.1 and localhost; in node 20 and later). `pin: false` reads the published root
 * files (manifest/{slug}.bin, boot.qfa) as a bake without generations does, even where the bake
 * keeps them: what readers of the earlier layout see (the deployment page checks that view).
 */

/**
 * A file read and checked: its catalog entry, its bytes and where they came from. `url` is the
 * URL the bytes were read from; `shardUrl` its content address, `linkUrl` its link (schema 2).
 * `fallback` is set when a read by link found contents that do not match the catalog (a re-deploy
 * under way, or a wrong link) and the file was read by content address instead.
 * @typedef {CatalogEntry & { bytes: Uint8Array, url: string, shardUrl: string, linkUrl?: string, fallback?: PakError }} CheckedFile
 */

/**
 * A catalog entry with its URLs.
 * @typedef {CatalogEntry & { url: string, linkUrl?: string }} LocatedEntry
 */

/**
 * The generation a bake is pinned to: its index, and the index's URL.
 * @typedef {GenerationIndex & { url: string }} PinnedGeneration
 */

/**
 * What a bake knows of the generation it is pinned to: `gone` whether its index has been found
 * missing, `asking` a check of it in flight.
 * @typedef {{ generation: PinnedGeneration, gone: boolean, asking: Promise<void> | null }} Pin
 */

/**
 * Whether a failed request says the file is not there: 404 or 410, or an HTML page in its place
 * (a single-page-app fallback answers every unknown path so).
 * @param {unknown} e
 */
const isAbsent = (e) => e instanceof PakError && ((e.kind === 'http' && (e.status === 404 || e.status === 410)) || e.kind === 'content-type');

/** @param {Uint8Array} bytes @param {string} what @param {string} url */
function textOf(bytes, what, url) {
  try {
    return utf8.decode(bytes);
  } catch {
    throw new PakError('format', `${what} at ${url}: not valid UTF-8`, { url, subject: what === 'manifest.json' ? 'manifest' : 'generation' });
  }
}

/**
 * In node, a fetch that opens at most `connections` connections to one server and keeps them
 * alive (node's own fetch opens one per request in flight, and more while closed ones linger,
 * which a server with few connections answers by dropping some). Null outside node, or where
 * the undici package cannot be loaded: the global fetch is used then.
 * @param {number} connections
 * @returns {Promise<typeof fetch | null>}
 */
async function nodeFetch(connections) {
  if (!globalThis.process?.versions?.node) return null;
  /** @type {any} */
  let undici;
  try {
    undici = await import('undici');
  } catch {
    return null;
  }
  const dispatcher = new undici.Agent({ connections, pipelining: 1 });
  return /** @type {typeof fetch} */ ((input, init) => undici.fetch(input, { ...init, dispatcher }));
}

/**
 * Opens a bake by the URL of its folder: fetches and checks manifest.json and, where the bake keeps
 * generations, the index of the generation it publishes (the bake is then pinned to it).
 * @param {string | URL} baseUrl the folder holding manifest.json (or manifest.json itself);
 *   relative URLs are taken relative to the page
 * @param {OpenOptions} [options]
 * @returns {Promise<Bake>}
 */
export async function openBake(baseUrl, options = {}) {
  const subtle = options.subtle ?? globalThis.crypto?.subtle;
  if (!subtle)
    throw new PakError(
      'usage',
      globalThis.process?.versions?.node
        ? `crypto.subtle is not available in node ${globalThis.process.versions.node}: use node 20 or later, or pass options.subtle (node:crypto's webcrypto.subtle)`
        : 'crypto.subtle is not available: the page must be served from a secure context (https, or http://127.0.0.1 / localhost)',
    );
  /** @type {Required<RequestOptions>} */
  const opts = { ...DEFAULTS };
  for (const k of /** @type {(keyof RequestOptions)[]} */ (Object.keys(DEFAULTS))) {
    const v = options[k];
    if (v === undefined) continue;
    if (!(Number.isInteger(v) && v >= (k === 'concurrency' || k === 'timeoutMs' ? 1 : 0)))
      throw new PakError('usage', `option ${k} must be an integer of at least ${k === 'concurrency' || k === 'timeoutMs' ? 1 : 0}, found ${JSON.stringify(v)}`);
    opts[k] = v;
  }
  const fetchFn = options.fetch ?? (await nodeFetch(opts.concurrency)) ?? globalThis.fetch?.bind(globalThis);
  if (!fetchFn) throw new PakError('usage', 'no fetch function available: pass options.fetch');
  let base;
  try {
    base = new URL(baseUrl, globalThis.location?.href);
  } catch {
    throw new PakError('usage', `"${baseUrl}" is not a URL`);
  }
  // The manifest's own URL names its folder too.
  if (base.pathname.endsWith('/manifest.json')) base.pathname = base.pathname.slice(0, -'manifest.json'.length);
  if (!base.pathname.endsWith('/')) base.pathname += '/';
  base.search = '';
  base.hash = '';
  const bake = new Bake(base.href, null, new Scheduler(fetchFn, opts), subtle);
  bake.pins = options.pin !== false;
  await bake.reload({ signal: options.signal });
  return bake;
}

// After a reload that found the manifest unchanged, failures within this time do not ask again.
const RELOAD_QUIET_MS = 1000;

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
  /** @type {DigestCrypto} */
  #subtle;
  /** The text of the manifest in use, to tell a re-deploy from the same bake. */
  #manifestText = '';
  /**
   * The generation read, when the bake keeps generations.
   * @type {Pin | null}
   */
  #pin = null;
  /** Catalogs loaded or loading, by namespace. @type {Map<string, Shared<Catalog>>} */
  #catalogs = new Map();
  /** @type {Shared<BootPack> | null} */
  #boot = null;
  /** @type {ByteCache} */
  #files;
  /** Reads by content address in flight. @type {Map<string, Shared<Uint8Array>>} */
  #fileReads = new Map();
  /** @type {Shared<boolean> | null} */
  #reloading = null;
  /** When a reload last found the manifest unchanged. */
  #unchangedAt = -Infinity;

  /**
   * @param {string} baseUrl ends with "/"
   * @param {Manifest | null} manifest null until `reload`
   * @param {Scheduler} scheduler
   * @param {DigestCrypto} subtle
   */
  constructor(baseUrl, manifest, scheduler, subtle) {
    this.baseUrl = baseUrl;
    this.manifestUrl = new URL('manifest.json', baseUrl).href;
    /** @type {Manifest} */
    this.manifest = /** @type {Manifest} */ (manifest);
    this.scheduler = scheduler;
    this.#subtle = subtle;
    /** Whether the bake pins itself to the generation it reads, where the bake keeps generations. */
    this.pins = true;
    /** How many times the manifest in use changed under this object (not a generation's number). */
    this.generation = 0;
    this.#files = new ByteCache(scheduler.opts.cacheEntries, scheduler.opts.cacheBytes);
  }

  get version() {
    return this.manifest.version;
  }

  get namespaces() {
    return this.manifest.namespaces;
  }

  /**
   * The generation this bake reads (number, publication time, its index and the index's URL), or
   * null for a bake without generations (schema 1, or baked by a version that kept none).
   * @returns {PinnedGeneration | null}
   */
  get pinned() {
    return this.#pin?.generation ?? null;
  }

  /**
   * Puts a manifest and its generation in use: catalogs and the boot pack are read anew.
   * @param {string} text @param {Manifest} manifest @param {PinnedGeneration | null} generation
   */
  #use(text, manifest, generation) {
    if (this.#manifestText !== '') this.generation++;
    this.manifest = manifest;
    this.#manifestText = text;
    this.#pin = generation && { generation, gone: false, asking: null };
    this.#catalogs.clear();
    this.#boot = null;
  }

  /**
   * A generation's index or generations.json, within the reader's limit for them.
   * @param {string} url @param {string} what @param {import('./scheduler.js').CacheMode} cache @param {AbortSignal | undefined} signal
   */
  #getGenerationFile(url, what, cache, signal) {
    return this.scheduler.get(url, { what, subject: 'generation', maxBytes: this.scheduler.opts.maxGenerationBytes, limitName: 'maxGenerationBytes', cache, signal });
  }

  /**
   * The index of the generation that published these manifest bytes, found by their SHA-256;
   * null when the bake has none there (a bake of the earlier layout).
   * @param {Uint8Array} bytes @param {Manifest} manifest @param {AbortSignal | undefined} signal
   * @returns {Promise<PinnedGeneration | null>}
   */
  async #findGeneration(bytes, manifest, signal) {
    if (manifest.version !== 2 || !this.pins) return null;
    const sha256 = toHex(new Uint8Array(await this.#subtle.digest('SHA-256', /** @type {never} */ (bytes))));
    const url = resolveUrl(generationIndexPath(sha256), this.baseUrl, 'generation index URL');
    let indexBytes;
    try {
      // Immutable: named by the manifest it describes.
      indexBytes = await this.#getGenerationFile(url, 'generation index', 'default', signal);
    } catch (e) {
      if (isAbsent(e)) return null;
      throw e;
    }
    const index = parseGenerationIndex(textOf(indexBytes, 'generation index', url), { url, manifest, manifestSha256: sha256, manifestSize: bytes.length });
    return { ...index, url };
  }

  /**
   * Checks fetched bytes of a file stored by its contents against its recorded size and SHA-256.
   * @param {Uint8Array} bytes @param {ContentFile} file @param {string} what @param {string} url @param {PakErrorSubject} subject
   */
  async #verifyContent(bytes, file, what, url, subject) {
    if (bytes.length !== file.size) throw new PakError('integrity', `${what} at ${url} is ${bytes.length} bytes, the generation index says ${file.size}`, { url, subject, check: 'size' });
    const digest = toHex(new Uint8Array(await this.#subtle.digest('SHA-256', /** @type {never} */ (bytes))));
    if (digest !== file.sha256) throw new PakError('integrity', `${what} at ${url} has SHA-256 ${digest}, the generation index says ${file.sha256}`, { url, subject, check: 'digest' });
  }

  /**
   * A new bake reading the generation `manifest.json` publishes now, with this bake's requests
   * (scheduler) and options; this bake stays on its own generation.
   * @param {{ signal?: AbortSignal }} [opts]
   * @returns {Promise<Bake>}
   */
  async latest(opts = {}) {
    const bake = new Bake(this.baseUrl, null, this.scheduler, this.#subtle);
    bake.pins = this.pins;
    await bake.reload(opts);
    return bake;
  }

  /**
   * The folder's history, generations.json (revalidated with the server): the generations it
   * lists, newest first. Null for a bake without generations. A listed generation whose index is
   * gone has been forgotten (`openGeneration` rejects it with `generation-gone`).
   * @param {{ signal?: AbortSignal }} [opts]
   * @returns {Promise<GenerationHistory | null>}
   */
  async generations(opts = {}) {
    const url = new URL('generations.json', this.baseUrl).href;
    let bytes;
    try {
      bytes = await this.#getGenerationFile(url, 'generations.json', 'no-cache', opts.signal);
    } catch (e) {
      if (isAbsent(e)) return null;
      throw e;
    }
    return parseGenerationHistory(textOf(bytes, 'generations.json', url), url);
  }

  /**
   * A new bake pinned to a generation the folder holds (an entry of `generations()`): its index and
   * its manifest's copy are read and checked, then it reads like a bake opened at that generation.
   * @param {GenerationEntry} entry
   * @param {{ signal?: AbortSignal }} [opts]
   * @returns {Promise<Bake>}
   */
  async openGeneration(entry, opts = {}) {
    const { signal } = opts;
    const url = resolveUrl(generationIndexPath(entry.manifestSha256), this.baseUrl, 'generation index URL');
    let indexBytes;
    try {
      indexBytes = await this.#getGenerationFile(url, 'generation index', 'default', signal);
    } catch (e) {
      if (!isAbsent(e)) throw e;
      const err = /** @type {PakError} */ (e);
      throw new PakError('generation-gone', `generation ${entry.number} (published ${entry.publishedAt}) is no longer held by the bake at ${this.baseUrl}: its index ${url} is gone (${err.message})`, { url, status: err.status, subject: 'generation', cause: e });
    }
    const index = parseGenerationIndex(textOf(indexBytes, 'generation index', url), { url, manifestSha256: entry.manifestSha256 });
    const copyUrl = resolveUrl(index.manifest.path, this.baseUrl, 'manifest copy URL');
    const limit = this.scheduler.opts.maxManifestBytes;
    if (index.manifest.size > limit)
      throw new PakError('format', `manifest of generation ${index.number} at ${copyUrl} is ${index.manifest.size} bytes by its index, more than the limit of ${limit} (maxManifestBytes)`, { url: copyUrl, subject: 'manifest' });
    const bytes = await this.scheduler.get(copyUrl, { what: `manifest of generation ${index.number}`, subject: 'manifest', maxBytes: index.manifest.size, signal });
    await this.#verifyContent(bytes, index.manifest, `manifest of generation ${index.number}`, copyUrl, 'manifest');
    const text = textOf(bytes, 'manifest.json', copyUrl);
    const manifest = parseManifest(text, copyUrl);
    const checked = parseGenerationIndex(textOf(indexBytes, 'generation index', url), { url, manifest, manifestSha256: entry.manifestSha256, manifestSize: bytes.length });
    const bake = new Bake(this.baseUrl, null, this.scheduler, this.#subtle);
    bake.#use(text, manifest, { ...checked, url });
    return bake;
  }

  /**
   * What a 404 on a file of the pinned generation means: when the generation's index is gone too
   * (asked with the HTTP cache bypassed; reads failing at once share one request), the generation
   * has been pruned and the error becomes `generation-gone`; otherwise the bake is incomplete and
   * it stays. Each 404 asks anew (a prune may come at any time): a 404 costs a request already,
   * so this at most doubles the requests of a bake with missing files; once gone, it stays gone.
   * @param {Pin} pin @param {PakError} e
   * @returns {Promise<PakError>}
   */
  async #goneOr(pin, e) {
    if (!pin.gone) {
      pin.asking ??= this.#getGenerationFile(pin.generation.url, 'generation index', 'no-store', undefined)
        .then(
          () => {},
          (x) => {
            if (isAbsent(x)) pin.gone = true;
          },
        )
        .finally(() => {
          pin.asking = null;
        });
      await pin.asking;
    }
    if (!pin.gone) return e;
    const g = pin.generation;
    return new PakError(
      'generation-gone',
      `generation ${g.number} (published ${g.publishedAt}) is no longer held by the bake at ${this.baseUrl}: its index ${g.url} is gone, and ${e.message}; open the latest generation`,
      { url: e.url, status: e.status, subject: e.subject, cause: e },
    );
  }

  /**
   * Fetches manifest.json again (revalidating any cached copy). When it differs from the one in
   * use, it replaces it, the bake is pinned to its generation (when the bake keeps generations)
   * and the catalogs and boot pack are read anew: this moves the bake to the latest generation.
   * Concurrent calls share one request. Resolves to whether the manifest changed.
   * @param {{ signal?: AbortSignal }} [opts]
   * @returns {Promise<boolean>}
   */
  reload(opts = {}) {
    if (!this.#reloading || this.#reloading.abandoned) {
      const reloading = new Shared(async (signal) => {
        const bytes = await this.scheduler.get(this.manifestUrl, {
          what: 'manifest.json',
          subject: 'manifest',
          maxBytes: this.scheduler.opts.maxManifestBytes,
          limitName: 'maxManifestBytes',
          cache: 'no-cache',
          signal,
        });
        const text = textOf(bytes, 'manifest.json', this.manifestUrl);
        if (text === this.#manifestText) {
          this.#unchangedAt = performance.now();
          return false;
        }
        const manifest = parseManifest(text, this.manifestUrl);
        this.#use(text, manifest, await this.#findGeneration(bytes, manifest, signal));
        return true;
      });
      this.#reloading = reloading;
      const done = () => {
        if (this.#reloading === reloading) this.#reloading = null;
      };
      reloading.promise.then(done, done);
    }
    return this.#reloading.join(opts.signal, () => abortedError(opts.signal, this.manifestUrl, 'manifest.json'));
  }

  /**
   * Runs `read` against the manifest in use. Pinned to a generation, the bake stays on it: a 404
   * becomes `generation-gone` when the generation has been pruned. Otherwise, when it fails in a
   * way a re-deploy explains and the manifest has changed since, runs it once more against the
   * new one.
   * @template T
   * @param {() => Promise<T>} read
   * @param {(e: PakError) => boolean} redeployed
   * @param {AbortSignal | undefined} signal
   * @returns {Promise<T>}
   */
  async #withReload(read, redeployed, signal) {
    const generation = this.generation;
    const pin = this.#pin;
    try {
      return await read();
    } catch (e) {
      if (pin && e instanceof PakError) {
        // Moved meanwhile by an explicit reload: the read belongs to the new generation.
        if (this.generation !== generation) return read();
        throw e.status === 404 && e.subject !== 'link' && e.kind !== 'generation-gone' ? await this.#goneOr(pin, e) : e;
      }
      if (!(e instanceof PakError) || !redeployed(e)) throw e;
      // Another call may have reloaded already; otherwise ask the server, unless it said "no
      // change" a moment ago: a bake with many missing files would otherwise cost a manifest
      // request per failure.
      const recent = performance.now() - this.#unchangedAt < RELOAD_QUIET_MS;
      const changed = this.generation !== generation || (!recent && (await this.reload({ signal }).catch(() => false)));
      if (!changed) throw e;
      return read();
    }
  }

  /** @param {string} namespace */
  #requireNamespace(namespace) {
    if (!this.manifest.namespaces.includes(namespace))
      throw new PakError('not-found', `namespace "${namespace}" is not in the bake at ${this.baseUrl} (it has ${this.manifest.namespaces.join(', ') || 'none'})`);
  }

  /**
   * The URL a namespace's catalog is read from (schema 2): its copy stored by content when the
   * bake is pinned to a generation, else the catalog template's path.
   * @param {string} namespace
   */
  catalogUrl(namespace) {
    if (this.version !== 2) throw new PakError('usage', `schema-1 bake at ${this.baseUrl} has no catalogs: its manifest lists every file`);
    const copy = this.#pin?.generation.catalogs.get(namespace);
    if (copy) return resolveUrl(copy.path, this.baseUrl, 'catalog URL');
    const t = this.manifest.catalogUrlTemplate;
    if (t === null || t === undefined)
      throw new PakError('format', `manifest.json at ${this.manifestUrl} has no catalog_url_template (null): catalogs cannot be located`, { subject: 'manifest' });
    return resolveUrl(expandTemplate(t, { namespace_slug: encodeURIComponent(namespaceSlug(namespace)) }, 'catalog_url_template'), this.baseUrl, 'catalog URL');
  }

  /** The URL of a shard by its 32-hex-digit content address (schema 2). @param {string} digest */
  shardUrl(digest) {
    if (this.version !== 2) throw new PakError('usage', `schema-1 bake at ${this.baseUrl}: shard URLs come from the manifest's listing`);
    if (!/^[0-9a-f]{32}$/.test(digest)) throw new PakError('usage', `content address "${digest}" is not 32 lower-case hex digits`);
    const t = /** @type {string} */ (this.manifest.shardUrlTemplate);
    return resolveUrl(expandTemplate(t, { sha256: digest, sha256_prefix2: digest.slice(0, 2) }, 'shard_url_template'), this.baseUrl, 'shard URL');
  }

  /** The URL of a file's link, shards/{slug}/0x{ID}.bin (schema 2). @param {string} namespace @param {number} fileId */
  linkUrl(namespace, fileId) {
    checkFileId(fileId);
    if (this.version !== 2) throw new PakError('usage', `schema-1 bake at ${this.baseUrl} has no link tree`);
    return new URL(`shards/${encodeURIComponent(namespaceSlug(namespace))}/${formatFileId(fileId)}.bin`, this.baseUrl).href;
  }

  /**
   * A namespace's catalog: fetched (revalidating any cached copy; pinned to a generation, its copy
   * stored by content, checked against the index's size and SHA-256), CRC-checked and decoded once
   * (schema 2), or built from the manifest's listing (schema 1). A failed load is not kept.
   * @param {string} namespace
   * @param {CallOptions} [opts]
   * @returns {Promise<Catalog>}
   */
  catalog(namespace, opts = {}) {
    if (this.#pin) return this.#withReload(() => this.#loadCatalog(namespace, opts), () => false, opts.signal);
    return this.#loadCatalog(namespace, opts);
  }

  /** @param {string} namespace @param {CallOptions} opts @returns {Promise<Catalog>} */
  #loadCatalog(namespace, opts) {
    try {
      this.#requireNamespace(namespace);
    } catch (e) {
      return Promise.reject(e);
    }
    if (this.manifest.listing) return Promise.resolve(/** @type {Catalog} */ (this.manifest.listing.get(namespace)));
    // A loaded catalog is handed out as it is: every file's lookup comes here.
    const loaded = this.#catalogs.get(namespace);
    if (loaded?.fulfilled && !opts.signal?.aborted) return loaded.promise;
    let url;
    try {
      url = this.catalogUrl(namespace);
    } catch (e) {
      return Promise.reject(e);
    }
    const what = `catalog of ${namespace}`;
    if (opts.signal?.aborted) return Promise.reject(abortedError(opts.signal, url, what));
    const copy = this.#pin?.generation.catalogs.get(namespace);
    const limit = this.scheduler.opts.maxCatalogBytes;
    if (copy && copy.size > limit)
      return Promise.reject(new PakError('format', `${what} at ${url} is ${copy.size} bytes by the generation index, more than the limit of ${limit} (maxCatalogBytes)`, { url, subject: 'catalog' }));
    let shared = this.#catalogs.get(namespace);
    if (!shared || shared.abandoned) {
      const catalogs = this.#catalogs;
      const loading = new Shared(async (signal) => {
        const bytes = await this.scheduler.get(url, {
          what,
          subject: 'catalog',
          maxBytes: copy ? copy.size : limit,
          limitName: copy ? undefined : 'maxCatalogBytes',
          // A copy stored by content never changes; the catalog's own path does at each deploy.
          cache: copy ? 'default' : 'no-cache',
          signal,
          onProgress: opts.onProgress,
        });
        if (copy) await this.#verifyContent(bytes, copy, what, url, 'catalog');
        return decodeCatalog(bytes, { namespace, url });
      });
      shared = loading;
      catalogs.set(namespace, loading);
      loading.promise.catch(() => {
        if (catalogs.get(namespace) === loading) catalogs.delete(namespace);
      });
    }
    return shared.join(opts.signal, () => abortedError(opts.signal, url, what));
  }

  /**
   * The catalog entry of a file, with its shard URL (and link URL for schema 2).
   * @param {string} namespace
   * @param {number} fileId
   * @param {CallOptions} [opts]
   * @returns {Promise<LocatedEntry>}
   */
  async lookup(namespace, fileId, opts = {}) {
    checkFileId(fileId);
    const cat = await this.catalog(namespace, opts);
    const e = cat.lookup(fileId);
    if (!e) throw new PakError('not-found', `${fileKey(namespace, fileId)} is not in the catalog of ${namespace} (${cat.url ?? this.manifestUrl})`, { url: cat.url });
    if (this.version === 1) return { ...e, url: resolveUrl(/** @type {string} */ (e.url), this.baseUrl, 'shard URL') };
    return { ...e, url: this.shardUrl(e.digest), linkUrl: this.linkUrl(namespace, fileId) };
  }

  /**
   * Checks size and SHA-256 of fetched bytes against a catalog entry.
   * @param {Uint8Array} bytes @param {CatalogEntry} e @param {string} url @param {PakErrorSubject} subject
   */
  async #verify(bytes, e, url, subject) {
    if (bytes.length !== e.size) throw new PakError('integrity', `${fileKey(e.namespace, e.fileId)} at ${url} is ${bytes.length} bytes, the bake says ${e.size}`, { url, subject, check: 'size' });
    const want = e.sha256 ?? e.digest;
    const sum = new Uint8Array(await this.#subtle.digest('SHA-256', /** @type {never} */ (bytes)));
    // The content address is the digest's first half: only that much is spelt out, unless it differs.
    if (toHex(sum.subarray(0, want.length >> 1)) === want) return;
    const digest = toHex(sum);
    if (!digest.startsWith(want))
      throw new PakError('integrity', `${fileKey(e.namespace, e.fileId)} at ${url} has SHA-256 ${digest}, the bake says ${want}${e.sha256 ? '' : '…'}`, { url, subject, check: 'digest' });
  }

  /**
   * Refuses a file whose size, as the catalog or manifest gives it, exceeds the reader's limit
   * for it: no request is made for it.
   * @param {number} size @param {'maxShardBytes' | 'maxBootPackBytes'} limitName @param {string} what
   * @param {string} url @param {PakErrorSubject} subject
   */
  #checkClaim(size, limitName, what, url, subject) {
    const limit = this.scheduler.opts[limitName];
    if (size > limit)
      throw new PakError('format', `${what} at ${url} is ${size} bytes by the ${subject === 'boot-pack' ? 'manifest' : 'catalog'}, more than the limit of ${limit} (${limitName})`, { url, subject });
  }

  /**
   * The verified bytes at a content address: from the cache, from a read in flight, or fetched.
   * @param {LocatedEntry} e @param {{ signal?: AbortSignal, fresh?: boolean }} opts
   * @returns {Promise<Uint8Array>}
   */
  async #readByAddress(e, opts) {
    const what = `shard of ${fileKey(e.namespace, e.fileId)}`;
    this.#checkClaim(e.size, 'maxShardBytes', what, e.url, 'shard');
    const key = `${e.sha256 ?? e.digest} ${e.size} ${e.url}`;
    /** @param {AbortSignal | undefined} signal */
    const read = async (signal) => {
      const bytes = await this.scheduler.get(e.url, {
        what,
        subject: 'shard',
        maxBytes: e.size,
        // A full check asks the server, not the browser's cache.
        cache: opts.fresh ? 'no-cache' : 'default',
        signal,
      });
      await this.#verify(bytes, e, e.url, 'shard');
      this.#files.set(key, bytes);
      return bytes;
    };
    if (opts.fresh) return read(opts.signal);
    const hit = this.#files.get(key);
    if (hit) return hit;
    if (opts.signal?.aborted) throw abortedError(opts.signal, e.url, what);
    let shared = this.#fileReads.get(key);
    if (!shared || shared.abandoned) {
      const reads = this.#fileReads;
      const reading = new Shared(read);
      shared = reading;
      reads.set(key, reading);
      const forget = () => {
        if (reads.get(key) === reading) reads.delete(key);
      };
      reading.promise.then(forget, forget);
    }
    return shared.join(opts.signal, () => abortedError(opts.signal, e.url, what));
  }

  /**
   * A file's bytes, fetched by content address and checked against the catalog. A shard that is
   * gone or differs makes the bake reload its manifest once (a re-deploy may have replaced it).
   * The bytes may be shared with other callers and the cache: copy them before changing them.
   * @param {string} namespace
   * @param {number} fileId
   * @param {{ signal?: AbortSignal, fresh?: boolean }} [opts] `fresh`: skip the caches and ask the server
   * @returns {Promise<CheckedFile>}
   */
  file(namespace, fileId, opts = {}) {
    return this.#withReload(
      async () => {
        const e = await this.lookup(namespace, fileId, opts);
        const bytes = await this.#readByAddress(e, opts);
        return { ...e, shardUrl: e.url, bytes };
      },
      (err) => (err.subject === 'shard' && (err.kind === 'integrity' || err.status === 404)) || err.subject === 'catalog',
      opts.signal,
    );
  }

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
  async fileByLink(namespace, fileId, opts = {}) {
    const url = this.linkUrl(namespace, fileId);
    const e = await this.lookup(namespace, fileId, opts);
    try {
      const what = `link of ${fileKey(namespace, fileId)}`;
      this.#checkClaim(e.size, 'maxShardBytes', what, url, 'link');
      // The link tree keeps its names across re-deploys, and a server's validator for a link
      // (nginx's ETag: the target's time and size) may stay the same when it is re-pointed at
      // other contents: links are never answered from the browser's cache.
      const bytes = await this.scheduler.get(url, { what, subject: 'link', maxBytes: e.size, cache: 'no-store', signal: opts.signal });
      await this.#verify(bytes, e, url, 'link');
      return { ...e, url, shardUrl: e.url, bytes };
    } catch (err) {
      // Links belong to the latest generation: one may be gone, or hold other contents, for a file
      // of the generation this bake is pinned to.
      const stale = err instanceof PakError && err.subject === 'link' && (err.kind === 'integrity' || (this.#pin !== null && err.status === 404));
      if (opts.fallback === false || !stale) throw err;
      const f = await this.file(namespace, fileId, opts);
      return { ...f, linkUrl: url, fallback: err };
    }
  }

  /**
   * The boot pack: fetched (pinned to a generation, its copy stored by content), checked against
   * the manifest's size and SHA-256, opened. One that does not match makes an unpinned bake reload
   * its manifest once.
   * @param {CallOptions} [opts]
   * @returns {Promise<BootPack>}
   */
  bootPack(opts = {}) {
    return this.#withReload(() => this.#loadBootPack(opts), (err) => err.subject === 'boot-pack' && err.kind === 'integrity', opts.signal);
  }

  /** @param {CallOptions} opts @returns {Promise<BootPack>} */
  #loadBootPack(opts) {
    const bp = this.manifest.bootPack;
    const copy = this.#pin?.generation.bootPack;
    let url;
    try {
      url = resolveUrl(copy ? copy.path : bp.url, this.baseUrl, 'boot pack URL');
      this.#checkClaim(bp.size, 'maxBootPackBytes', 'boot pack', url, 'boot-pack');
    } catch (e) {
      return Promise.reject(e);
    }
    if (opts.signal?.aborted) return Promise.reject(abortedError(opts.signal, url, 'boot pack'));
    if (!this.#boot || this.#boot.abandoned) {
      const boot = new Shared(async (signal) => {
        const bytes = await this.scheduler.get(url, { what: 'boot pack', subject: 'boot-pack', maxBytes: bp.size, cache: copy ? 'default' : 'no-cache', signal, onProgress: opts.onProgress });
        if (bytes.length !== bp.size)
          throw new PakError('integrity', `boot pack at ${url} is ${bytes.length} bytes, manifest.json says ${bp.size}`, { url, subject: 'boot-pack', check: 'size' });
        const digest = toHex(new Uint8Array(await this.#subtle.digest('SHA-256', /** @type {never} */ (bytes))));
        if (digest !== bp.sha256)
          throw new PakError('integrity', `boot pack at ${url} has SHA-256 ${digest}, manifest.json says ${bp.sha256}`, { url, subject: 'boot-pack', check: 'digest' });
        return new BootPack(bytes, url, { maxEntryBytes: this.scheduler.opts.maxEntryBytes });
      });
      this.#boot = boot;
      boot.promise.catch(() => {
        if (this.#boot === boot) this.#boot = null;
      });
    }
    return this.#boot.join(opts.signal, () => abortedError(opts.signal, url, 'boot pack'));
  }
}
