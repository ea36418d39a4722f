// manifest.json of schema 1 or 2: checked and turned into one shape for both.
import { Catalog } from './catalog.js';
import { PakError } from './errors.js';
import { bytesOf, CATALOG_VERSION, compareUtf8, jsonDepth, MAX_JSON_DEPTH } from './format.js';
import { namespaceSlug } from './names.js';

/**
 * The manifest in one shape for both schemas.
 * @typedef {{
 *   version: 1 | 2,
 *   generatedAt: string,
 *   source: { portal_dat_iteration: number, cell_dat_iteration: number, local_dat_iteration: number },
 *   bootPack: { url: string, size: number, sha256: string, covers?: string[] },
 *   namespaces: string[],
 *   catalogVersion?: number,
 *   shardUrlTemplate?: string,
 *   catalogUrlTemplate?: string | null,
 *   listing?: Map<string, Catalog>,
 * }} Manifest
 * `listing` is schema 1's per-file list, turned into one Catalog per namespace.
 */

/**
 * Checks and normalises a manifest.json document of schema 1 or 2.
 * @param {string} text
 * @param {string} [url]
 * @returns {Manifest}
 */
export function parseManifest(text, url) {
  const where = `manifest.json${url ? ` at ${url}` : ''}`;
  const fail = (/** @type {string} */ msg) => new PakError('format', `${where}: ${msg}`, { url, subject: 'manifest' });
  // JSON.parse recurses per level: a document nested millions deep costs seconds and a gigabyte
  // before it fails. A bake's manifest nests three levels.
  const depth = jsonDepth(text, MAX_JSON_DEPTH);
  if (depth > MAX_JSON_DEPTH) throw fail(`nested deeper than ${MAX_JSON_DEPTH} levels`);
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    throw fail(`not valid JSON (${/** @type {Error} */ (e).message})`);
  }
  const isObj = (/** @type {unknown} */ v) => typeof v === 'object' && v !== null && !Array.isArray(v);
  /** @param {any} obj @param {string} path @param {'string' | 'uint' | 'object' | 'array' | 'sha256'} type */
  const field = (obj, path, type) => {
    const key = path.slice(path.lastIndexOf('.') + 1);
    const v = obj[key];
    const ok =
      type === 'string' ? typeof v === 'string'
      : type === 'uint' ? Number.isSafeInteger(v) && v >= 0
      : type === 'object' ? isObj(v)
      : type === 'array' ? Array.isArray(v)
      : typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);
    if (!ok) {
      const want = { string: 'a string', uint: 'a non-negative integer', object: 'an object', array: 'an array', sha256: '64 lower-case hex digits' }[type];
      throw fail(`field "${path}" must be ${want}, found ${v === undefined ? 'nothing' : JSON.stringify(v)}`);
    }
    return v;
  };
  if (!isObj(doc)) throw fail('the document is not a JSON object');
  const version = field(doc, 'version', 'uint');
  if (version !== 1 && version !== 2) throw fail(`unsupported manifest version ${version}, expected 1 or 2`);
  const source = field(doc, 'source', 'object');
  for (const k of ['portal_dat_iteration', 'cell_dat_iteration', 'local_dat_iteration']) field(source, `source.${k}`, 'uint');
  const bp = field(doc, 'boot_pack', 'object');
  /** @type {Manifest['bootPack']} */
  const bootPack = { url: field(bp, 'boot_pack.url', 'string'), size: field(bp, 'boot_pack.size', 'uint'), sha256: field(bp, 'boot_pack.sha256', 'sha256') };
  /** @type {Manifest} */
  const m = { version, generatedAt: field(doc, 'generated_at', 'string'), source: { ...source }, bootPack, namespaces: [] };

  if (version === 2) {
    m.catalogVersion = field(doc, 'catalog_version', 'uint');
    if (m.catalogVersion !== CATALOG_VERSION) throw fail(`unsupported catalog_version ${m.catalogVersion}, expected ${CATALOG_VERSION}`);
    const namespaces = field(doc, 'namespaces', 'array');
    /** @type {Map<string, string>} */
    const slugs = new Map();
    namespaces.forEach((/** @type {unknown} */ ns, /** @type {number} */ i) => {
      if (typeof ns !== 'string' || ns === '') throw fail(`field "namespaces[${i}]" must be a non-empty string`);
      const label = bytesOf(ns);
      if (label.length > 32 || label.includes(0)) throw fail(`field "namespaces[${i}]": "${ns}" is not a namespace label (1 to 32 bytes of UTF-8, no NUL)`);
      // Two labels with one slug would share a catalog and a link folder.
      const slug = namespaceSlug(ns);
      const other = slugs.get(slug);
      if (other !== undefined) throw fail(`field "namespaces[${i}]": "${ns}" repeats the slug "${slug}" of "${other}"`);
      slugs.set(slug, ns);
    });
    m.namespaces = namespaces;
    const shardTemplate = /** @type {string} */ (field(doc, 'shard_url_template', 'string'));
    if (!shardTemplate.includes('{sha256')) throw fail(`shard_url_template "${shardTemplate}" has no {sha256} placeholder`);
    m.shardUrlTemplate = shardTemplate;
    const cat = doc.catalog_url_template;
    if (cat !== null && cat !== undefined && typeof cat !== 'string') throw fail(`field "catalog_url_template" must be a string or null, found ${JSON.stringify(cat)}`);
    m.catalogUrlTemplate = cat ?? null;
    return m;
  }

  // Schema 1 lists every file: "label:0xID" -> { sha256, size, url }.
  const covers = field(bp, 'boot_pack.covers', 'array');
  m.bootPack.covers = covers;
  const shards = field(doc, 'shards', 'object');
  /** @type {Map<string, { id: number, sha256: string, size: number, url: string }[]>} */
  const byNs = new Map();
  for (const [key, e] of Object.entries(shards)) {
    const k = /^(.+):0x([0-9A-F]{8})$/.exec(key);
    if (!k) throw fail(`shard key "${key}" is not of the form label:0xXXXXXXXX`);
    if (!isObj(e)) throw fail(`shards["${key}"] must be an object`);
    const rec = {
      id: parseInt(k[2], 16),
      sha256: field(e, `shards["${key}"].sha256`, 'sha256'),
      size: field(e, `shards["${key}"].size`, 'uint'),
      url: field(e, `shards["${key}"].url`, 'string'),
    };
    let list = byNs.get(k[1]);
    if (!list) byNs.set(k[1], (list = []));
    list.push(rec);
  }
  m.listing = new Map();
  for (const ns of [...byNs.keys()].sort(compareUtf8)) {
    const list = /** @type {NonNullable<ReturnType<typeof byNs.get>>} */ (byNs.get(ns)).sort((a, b) => a.id - b.id);
    const digests = new Uint8Array(16 * list.length);
    list.forEach((r, i) => {
      for (let j = 0; j < 16; j++) digests[16 * i + j] = parseInt(r.sha256.substr(2 * j, 2), 16);
    });
    m.listing.set(
      ns,
      new Catalog(ns, Uint32Array.from(list, (r) => r.id), Float64Array.from(list, (r) => r.size), digests, Uint32Array.from(list, (_, i) => 16 * i), {
        url,
        sha256: list.map((r) => r.sha256),
        urls: list.map((r) => r.url),
      }),
    );
  }
  m.namespaces = [...m.listing.keys()];
  return m;
}
