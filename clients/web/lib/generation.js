// Generations of a bake: the index of one (generations/{m}.json) and the folder's history
// (generations.json), checked and turned into the shapes the reader pins a session with.
import { PakError } from './errors.js';
import { jsonDepth, MAX_JSON_DEPTH } from './format.js';
import { namespaceSlug } from './names.js';
/** @import { Manifest } from './manifest.js' */

/**
 * One root file of a generation, stored by its contents: `path` (relative to the bake's folder)
 * is `shards/{first two hex digits}/{first 32 hex digits of sha256}.bin`.
 * @typedef {{ sha256: string, size: number, path: string }} ContentFile
 */

/**
 * A generation's index: what the folder held when it was published. `catalogs` maps each
 * namespace to its catalog's copy; `manifest` and `bootPack` are the copies of the root files.
 * @typedef {{
 *   number: number,
 *   publishedAt: string,
 *   manifest: ContentFile,
 *   bootPack: ContentFile,
 *   catalogs: Map<string, ContentFile & { slug: string }>,
 * }} GenerationIndex
 */

/**
 * One generation listed in generations.json: its number, time, the SHA-256 of its manifest.json
 * and its index's path. A listed generation whose index is gone has been forgotten by `prune`.
 * @typedef {{ number: number, publishedAt: string, manifestSha256: string, index: string }} GenerationEntry
 */

/**
 * generations.json: the generations the folder still holds, newest first; `current` is the one
 * manifest.json publishes.
 * @typedef {{ current: number, generations: GenerationEntry[] }} GenerationHistory
 */

/** The path of a file stored by its contents, from its SHA-256 (64 hex digits). @param {string} sha256 */
export const contentPath = (sha256) => `shards/${sha256.slice(0, 2)}/${sha256.slice(0, 32)}.bin`;

/** The path of a generation's index, from the SHA-256 of its manifest.json. @param {string} manifestSha256 */
export const generationIndexPath = (manifestSha256) => `generations/${manifestSha256.slice(0, 32)}.json`;

/**
 * A checker of one JSON document: `parse` refuses deep nesting and bad JSON, `field` reads a
 * typed field, each failure a `format` error naming the document and the field.
 * @param {string} where the document, for messages @param {string | undefined} url
 */
function jsonReader(where, url) {
  const fail = (/** @type {string} */ msg) => new PakError('format', `${where}: ${msg}`, { url, subject: 'generation' });
  const isObj = (/** @type {unknown} */ v) => typeof v === 'object' && v !== null && !Array.isArray(v);
  return {
    fail,
    /** @param {string} text @returns {any} */
    parse(text) {
      if (jsonDepth(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) throw fail(`nested deeper than ${MAX_JSON_DEPTH} levels`);
      let doc;
      try {
        doc = JSON.parse(text);
      } catch (e) {
        throw fail(`not valid JSON (${/** @type {Error} */ (e).message})`);
      }
      if (!isObj(doc)) throw fail('the document is not a JSON object');
      return doc;
    },
    /** @param {any} obj @param {string} path @param {'string' | 'uint' | 'positive' | 'object' | 'array' | 'sha256'} type @returns {any} */
    field(obj, path, type) {
      const v = obj[path.slice(path.lastIndexOf('.') + 1)];
      const ok =
        type === 'string' ? typeof v === 'string'
        : type === 'uint' ? Number.isSafeInteger(v) && v >= 0
        : type === 'positive' ? Number.isSafeInteger(v) && v >= 1
        : type === 'object' ? isObj(v)
        : type === 'array' ? Array.isArray(v)
        : typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);
      if (!ok) {
        const want = { string: 'a string', uint: 'a non-negative integer', positive: 'a positive integer', object: 'an object', array: 'an array', sha256: '64 lower-case hex digits' }[type];
        throw fail(`field "${path}" must be ${want}, found ${v === undefined ? 'nothing' : JSON.stringify(v)}`);
      }
      return v;
    },
  };
}

/**
 * Checks a generation's index and, given the manifest it was found from, that the index describes
 * that manifest: the same SHA-256 and size, the same boot pack, a catalog for each namespace and
 * no other. Every path must be the content name of its SHA-256, so an index cannot send a read
 * anywhere else.
 * @param {string} text
 * @param {{ url?: string, manifest?: Manifest, manifestSha256?: string, manifestSize?: number }} [expect]
 * @returns {GenerationIndex}
 */
export function parseGenerationIndex(text, expect = {}) {
  const { url } = expect;
  const r = jsonReader(`generation index${url ? ` at ${url}` : ''}`, url);
  const doc = r.parse(text);
  if (doc.format !== 'pak-slicer-generation') throw r.fail(`field "format" must be "pak-slicer-generation", found ${JSON.stringify(doc.format)}`);
  const version = r.field(doc, 'version', 'uint');
  if (version !== 1) throw r.fail(`unsupported generation index version ${version}, expected 1`);
  /** @param {any} obj @param {string} path @returns {ContentFile} */
  const content = (obj, path) => {
    const sha256 = r.field(obj, `${path}.sha256`, 'sha256');
    const size = r.field(obj, `${path}.size`, 'uint');
    const p = r.field(obj, `${path}.path`, 'string');
    if (p !== contentPath(sha256)) throw r.fail(`field "${path}.path" is "${p}", expected the content name ${contentPath(sha256)}`);
    return { sha256, size, path: p };
  };
  /** @type {GenerationIndex} */
  const index = {
    number: r.field(doc, 'generation', 'positive'),
    publishedAt: r.field(doc, 'published_at', 'string'),
    manifest: content(r.field(doc, 'manifest', 'object'), 'manifest'),
    bootPack: content(r.field(doc, 'boot_pack', 'object'), 'boot_pack'),
    catalogs: new Map(),
  };
  r.field(doc, 'catalogs', 'array').forEach((/** @type {unknown} */ c, /** @type {number} */ i) => {
    const at = `catalogs[${i}]`;
    if (typeof c !== 'object' || c === null || Array.isArray(c)) throw r.fail(`field "${at}" must be an object`);
    const ns = r.field(c, `${at}.namespace`, 'string');
    const slug = r.field(c, `${at}.slug`, 'string');
    if (slug !== namespaceSlug(ns)) throw r.fail(`field "${at}.slug" is "${slug}", expected "${namespaceSlug(ns)}" for namespace "${ns}"`);
    if (index.catalogs.has(ns)) throw r.fail(`field "${at}": namespace "${ns}" is listed twice`);
    index.catalogs.set(ns, { ...content(c, at), slug });
  });

  const { manifest, manifestSha256, manifestSize } = expect;
  if (manifestSha256 !== undefined && index.manifest.sha256 !== manifestSha256)
    throw r.fail(`its manifest has SHA-256 ${index.manifest.sha256}, the manifest.json read has ${manifestSha256}`);
  if (manifestSize !== undefined && index.manifest.size !== manifestSize) throw r.fail(`its manifest is ${index.manifest.size} bytes, the manifest.json read is ${manifestSize}`);
  if (manifest) {
    if (manifest.version !== 2) throw r.fail(`a schema-${manifest.version} bake has no generations`);
    const bp = manifest.bootPack;
    if (index.bootPack.sha256 !== bp.sha256 || index.bootPack.size !== bp.size)
      throw r.fail(`its boot pack (${index.bootPack.size} bytes, SHA-256 ${index.bootPack.sha256}) is not the manifest's (${bp.size} bytes, ${bp.sha256})`);
    for (const ns of manifest.namespaces) if (!index.catalogs.has(ns)) throw r.fail(`it has no catalog of namespace "${ns}", which the manifest lists`);
    if (index.catalogs.size !== manifest.namespaces.length)
      throw r.fail(`it lists catalogs of namespaces the manifest does not: ${[...index.catalogs.keys()].filter((ns) => !manifest.namespaces.includes(ns)).join(', ')}`);
  }
  return index;
}

/**
 * Checks generations.json: the generations the folder lists, newest first, numbers descending.
 * @param {string} text @param {string} [url]
 * @returns {GenerationHistory}
 */
export function parseGenerationHistory(text, url) {
  const r = jsonReader(`generations.json${url ? ` at ${url}` : ''}`, url);
  const doc = r.parse(text);
  if (doc.format !== 'pak-slicer-generations') throw r.fail(`field "format" must be "pak-slicer-generations", found ${JSON.stringify(doc.format)}`);
  const version = r.field(doc, 'version', 'uint');
  if (version !== 1) throw r.fail(`unsupported generations.json version ${version}, expected 1`);
  const current = r.field(doc, 'current', 'positive');
  /** @type {GenerationEntry[]} */
  const generations = r.field(doc, 'generations', 'array').map((/** @type {unknown} */ g, /** @type {number} */ i) => {
    const at = `generations[${i}]`;
    if (typeof g !== 'object' || g === null || Array.isArray(g)) throw r.fail(`field "${at}" must be an object`);
    const manifestSha256 = r.field(g, `${at}.manifest_sha256`, 'sha256');
    const index = r.field(g, `${at}.index`, 'string');
    if (index !== generationIndexPath(manifestSha256)) throw r.fail(`field "${at}.index" is "${index}", expected ${generationIndexPath(manifestSha256)}`);
    return { number: r.field(g, `${at}.generation`, 'positive'), publishedAt: r.field(g, `${at}.published_at`, 'string'), manifestSha256, index };
  });
  generations.forEach((g, i) => {
    if (i > 0 && g.number >= generations[i - 1].number) throw r.fail(`generation ${g.number} follows generation ${generations[i - 1].number}: the list must be newest first`);
  });
  if (generations[0]?.number !== current) throw r.fail(`the current generation ${current} is not the first listed`);
  return { current, generations };
}
