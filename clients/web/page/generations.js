// The page's generations: each generation the folder holds, what it has and what it shares with
// the latest, in a table whose rows open a generation for a check.
import { PakError } from '../pak-reader.js';
import { $, bytes, el, number } from './view.js';
/** @typedef {import('../pak-reader.js').Bake} Bake */
/** @typedef {import('../pak-reader.js').Catalog} Catalog */
/** @typedef {import('../pak-reader.js').GenerationEntry} GenerationEntry */

/**
 * One generation as the page shows it. `state`: `held` (its index and catalogs read), `gone`
 * (listed, but its index is gone: forgotten by a prune) or `error` (`detail` says what failed).
 * Files and bytes count its catalogs' entries; `shared*` what the latest generation holds
 * unchanged: the same file id with the same contents, the same catalog, the same boot pack.
 * @typedef {{ number: number, publishedAt: string, current: boolean, state: 'held' | 'gone' | 'error', detail: string,
 *             files: number, bytes: number, sharedFiles: number, sharedBytes: number, catalogs: number,
 *             sharedCatalogs: number, sharedBootPack: boolean, entry: GenerationEntry, bake: Bake | null }} GenerationRow
 */

/** A namespace's catalogs of a bake, all loaded. @param {Bake} bake @returns {Promise<Map<string, Catalog>>} */
async function catalogsOf(bake) {
  return new Map(await Promise.all(bake.namespaces.map(async (ns) => /** @type {[string, Catalog]} */ ([ns, await bake.catalog(ns)]))));
}

/**
 * Opens and describes every generation `history` lists (each from its index and its copies stored by
 * content), against the one published now. One that fails is a row that says so; the others still
 * load.
 * @param {Bake} bake the bake, any view of it
 * @param {NonNullable<Awaited<ReturnType<Bake['generations']>>>} history
 * @returns {Promise<GenerationRow[]>}
 */
export async function describeGenerations(bake, history) {
  /** @type {GenerationRow[]} */
  const rows = history.generations.map((entry) => ({
    number: entry.number, publishedAt: entry.publishedAt, current: entry.number === history.current, state: 'held', detail: '',
    files: 0, bytes: 0, sharedFiles: 0, sharedBytes: 0, catalogs: 0, sharedCatalogs: 0, sharedBootPack: false, entry, bake: null,
  }));
  /** @type {Map<GenerationRow, Map<string, Catalog>>} */
  const loaded = new Map();
  await Promise.all(
    rows.map(async (row) => {
      try {
        row.bake = await bake.openGeneration(row.entry);
        loaded.set(row, await catalogsOf(row.bake));
      } catch (e) {
        row.state = e instanceof PakError && e.kind === 'generation-gone' ? 'gone' : 'error';
        row.detail = e instanceof Error ? e.message : String(e);
        row.bake = null;
      }
    }),
  );
  const latestRow = rows.find((r) => r.current && r.state === 'held');
  const latestPin = latestRow?.bake?.pinned;
  const latestCatalogs = latestRow ? loaded.get(latestRow) : undefined;
  for (const [row, cats] of loaded) {
    const pin = /** @type {NonNullable<Bake['pinned']>} */ (row.bake?.pinned);
    row.catalogs = cats.size;
    row.sharedBootPack = pin.bootPack.sha256 === latestPin?.bootPack.sha256;
    for (const [ns, cat] of cats) {
      row.files += cat.length;
      row.bytes += cat.totalBytes();
      const other = latestCatalogs?.get(ns);
      if (!other) continue;
      if (pin.catalogs.get(ns)?.sha256 === latestPin?.catalogs.get(ns)?.sha256) {
        row.sharedCatalogs++;
        row.sharedFiles += cat.length;
        row.sharedBytes += cat.totalBytes();
        continue;
      }
      for (let i = 0; i < cat.length; i++) {
        const e = other.lookup(cat.ids[i]);
        if (e && e.size === cat.sizes[i] && e.digest === cat.digestHex(i)) {
          row.sharedFiles++;
          row.sharedBytes += e.size;
        }
      }
    }
  }
  return rows;
}

/**
 * Draws the generations table; `onCheck` runs the full check of a row's generation.
 * @param {GenerationRow[]} rows @param {number | null} shown the generation the page shows
 * @param {(row: GenerationRow) => void} onCheck
 */
export function showGenerations(rows, shown, onCheck) {
  $('generation-rows').replaceChildren(
    ...rows.map((r) => {
      const percent = (/** @type {number} */ part, /** @type {number} */ whole) => (whole ? ` (${Math.round((100 * part) / whole)} %)` : '');
      const button = el('button', { type: 'button', 'data-generation': String(r.number) }, `Check ${r.number}`);
      button.addEventListener('click', () => onCheck(r));
      if (r.state !== 'held') button.setAttribute('disabled', '');
      const state =
        r.state === 'held' ? `✓ held${r.current ? ', published now' : ''}${r.number === shown ? ', shown' : ''}`
        : r.state === 'gone' ? '— forgotten: its index is gone'
        : `✗ ${r.detail}`;
      const shared =
        r.state !== 'held' ? ''
        : r.current ? 'is the latest'
        : !rows.some((x) => x.current && x.state === 'held') ? '—'
        : `${number(r.sharedFiles)} files${percent(r.sharedFiles, r.files)}, ${bytes(r.sharedBytes, false)}; ${number(r.sharedCatalogs)} of ${number(r.catalogs)} catalogs; ${r.sharedBootPack ? 'the boot pack' : 'not the boot pack'}`;
      return el(
        'tr',
        { 'data-generation': String(r.number), class: r.state === 'error' ? 'error' : '' },
        el('td', { class: 'num' }, String(r.number)),
        el('td', {}, r.publishedAt),
        el('td', { class: 'num' }, r.state === 'held' ? number(r.files) : '—'),
        el('td', { class: 'num' }, r.state === 'held' ? bytes(r.bytes, false) : '—'),
        el('td', {}, shared),
        el('td', { class: r.state === 'error' ? 'state error wrap' : 'state' }, state),
        el('td', {}, button),
      );
    }),
  );
  $('generations-section').hidden = rows.length === 0;
}
