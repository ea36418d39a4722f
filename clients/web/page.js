// The bake reader page: opens a bake (by default the folder the page is served from), shows its
// manifest, namespaces, boot pack and a file lookup, and runs a self-check of the whole bake.
import { fileKey, formatFileId, namespaceSlug, openBake, parseFileId, toHex } from './pak-reader.js';

/** @typedef {import('./pak-reader.js').Bake} Bake */

const $ = (/** @type {string} */ id) => /** @type {HTMLElement} */ (document.getElementById(id));

/**
 * Creates an element with text or children.
 * @param {string} tag
 * @param {Record<string, string>} [attrs]
 * @param {...(Node | string)} children
 */
function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  e.append(...children);
  return e;
}

const number = (/** @type {number} */ n) => n.toLocaleString('en-US');
function bytes(/** @type {number} */ n) {
  if (n < 1024) return `${number(n)} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(1)} ${units[u]} (${number(n)} B)`;
}

function status(/** @type {string} */ text, isError = false) {
  const s = $('status');
  s.textContent = text;
  s.className = isError ? 'error' : '';
}

/** Hex and ASCII of the first bytes, 16 a line. @param {Uint8Array} data @param {number} max */
function hexView(data, max = 256) {
  const lines = [];
  const n = Math.min(data.length, max);
  for (let off = 0; off < n; off += 16) {
    const row = data.subarray(off, Math.min(off + 16, n));
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${off.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  ${ascii}`);
  }
  if (data.length > n) lines.push(`… ${number(data.length - n)} more bytes`);
  return lines.join('\n');
}

/** The bake shown now; replaced when another is opened. @type {Bake | null} */
let current = null;

async function open(/** @type {string} */ base) {
  current = null;
  $('selfcheck-button').toggleAttribute('disabled', true);
  for (const id of ['manifest-section', 'namespaces-section', 'boot-section', 'lookup-section', 'selfcheck-section']) $(id).hidden = true;
  $('lookup-result').replaceChildren();
  status(`Opening ${base} …`);
  const bake = await openBake(base);
  current = bake;
  const m = bake.manifest;

  const fields = /** @type {[string, string | Node][]} */ ([
    ['Base URL', bake.baseUrl],
    ['Schema', String(m.version)],
    ['Generated at', m.generatedAt],
    ['Boot pack', `${m.bootPack.url}, ${bytes(m.bootPack.size)}`],
    ['Boot pack SHA-256', el('span', { class: 'mono' }, m.bootPack.sha256)],
    ['Source iterations', `portal ${m.source.portal_dat_iteration}, cell ${m.source.cell_dat_iteration}, local ${m.source.local_dat_iteration}`],
    ['Namespaces', String(m.namespaces.length)],
  ]);
  if (m.version === 2) {
    fields.push(['Shard URL template', el('code', {}, m.shardUrlTemplate ?? '')]);
    fields.push(['Catalog URL template', el('code', {}, m.catalogUrlTemplate ?? 'null')]);
  }
  $('manifest-fields').replaceChildren(...fields.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
  $('manifest-section').hidden = false;

  $('lookup-ns').replaceChildren(...m.namespaces.map((ns) => el('option', { value: ns }, ns)));
  $('lookup-section').hidden = false;

  // Namespaces: one row each, filled in as its catalog arrives.
  const rows = new Map(m.namespaces.map((ns) => [ns, el('tr', {}, el('td', {}, ns), el('td', { class: 'num' }, '…'), el('td', { class: 'num' }, ''), el('td', {}, ''))]));
  $('namespace-rows').replaceChildren(...rows.values());
  $('namespaces-section').hidden = false;
  let totalFiles = 0;
  for (const ns of m.namespaces) {
    if (current !== bake) return;
    const row = /** @type {HTMLTableRowElement} */ (rows.get(ns));
    const bar = el('progress');
    row.cells[1].replaceChildren(bar);
    status(`Loading the catalog of ${ns} …`);
    const cat = await bake.catalog(ns, {
      onProgress: ({ loaded, total }) => {
        if (total) {
          bar.setAttribute('max', String(total));
          bar.setAttribute('value', String(loaded));
        }
        status(`Loading the catalog of ${ns}: ${bytes(loaded)}${total ? ` of ${bytes(total)}` : ''}`);
      },
    });
    totalFiles += cat.length;
    row.cells[1].textContent = number(cat.length);
    row.cells[2].textContent = bytes(cat.totalBytes());
    row.cells[3].replaceChildren(m.version === 2 ? el('a', { href: bake.catalogUrl(ns) }, `${namespaceSlug(ns)}.bin`) : 'listed in manifest.json');
  }

  status('Loading the boot pack …');
  const boot = await bake.bootPack({ onProgress: ({ loaded }) => status(`Loading the boot pack: ${bytes(loaded)} of ${bytes(m.bootPack.size)}`) });
  if (current !== bake) return;
  const entries = boot.entries();
  $('boot-summary').textContent = `${number(entries.length)} entries in ${boot.spans.length} namespaces, ${bytes(boot.size)}; size and SHA-256 match the manifest.`;
  $('boot-rows').replaceChildren(
    ...entries.map((e) =>
      el('tr', {}, el('td', {}, e.namespace), el('td', { class: 'mono' }, formatFileId(e.fileId)), el('td', { class: 'num' }, number(e.size)), el('td', { class: 'num' }, number(e.compSize)), el('td', {}, e.flags & 1 ? 'zstd' : 'stored')),
    ),
  );
  $('boot-section').hidden = false;
  $('selfcheck-button').toggleAttribute('disabled', false);
  status(`Opened: schema ${m.version}, ${number(totalFiles)} files in ${m.namespaces.length} namespaces, boot pack of ${number(entries.length)} entries.`);
}

async function lookup(/** @type {string} */ ns, /** @type {string} */ idText) {
  const bake = current;
  if (!bake) return;
  const out = $('lookup-result');
  out.replaceChildren('Looking up …');
  const id = parseFileId(idText);
  const f = await bake.file(ns, id);
  const url = URL.createObjectURL(new Blob([f.bytes], { type: 'application/octet-stream' }));
  const fields = /** @type {[string, string | Node][]} */ ([
    ['File', fileKey(ns, id)],
    ['Size', bytes(f.size)],
    ['Content address', el('span', { class: 'mono', id: 'lookup-digest' }, f.digest)],
    ['SHA-256', el('span', { class: 'mono' }, f.sha256 ?? `${toHex(new Uint8Array(await crypto.subtle.digest('SHA-256', f.bytes)))} (checked against the catalog)`)],
    ['Shard URL', el('a', { href: f.url }, f.url)],
  ]);
  if (f.linkUrl) fields.push(['Link URL', el('a', { href: f.linkUrl }, f.linkUrl)]);
  out.replaceChildren(
    el('dl', {}, ...fields.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)])),
    el('pre', { class: 'hex', id: 'lookup-hex' }, hexView(f.bytes)),
    el('a', { href: url, download: `${namespaceSlug(ns)}-${formatFileId(id)}.bin`, id: 'lookup-download' }, `Download ${formatFileId(id)}.bin`),
  );
}

/**
 * What a self-check compares with, all optional:
 * @typedef {{
 *   catalogs?: Record<string, { count: number, totalBytes: number, fingerprint: string }>,
 *   boot?: Record<string, string>,
 *   sample?: { namespace: string, fileId: number, sha256: string }[],
 * }} Expected
 * `fingerprint` is the SHA-256 of the lines "label:0xID digest size\n" of every entry in order;
 * `boot` maps each key of the boot pack to the SHA-256 of its contents.
 */

/** SHA-256 of bytes as hex. @param {BufferSource} data */
const sha256Hex = async (data) => toHex(new Uint8Array(await crypto.subtle.digest('SHA-256', data)));

/**
 * Reads every catalog, every boot-pack entry and a sample of files by content address and by
 * link, checks them against each other and against `expected`, and shows the outcome.
 * @param {Expected} [expected]
 */
async function selfCheck(expected = {}) {
  const bake = current;
  if (!bake) throw new Error('no bake is open');
  /** @type {string[]} */
  const mismatches = [];
  const checked = { catalogs: 0, entries: 0, bootEntries: 0, files: 0 };
  /** @type {Record<string, { count: number, totalBytes: number, fingerprint: string }>} */
  const catalogs = {};

  for (const ns of bake.namespaces) {
    status(`Self-check: catalog of ${ns} …`);
    const cat = await bake.catalog(ns);
    let text = '';
    for (let i = 0; i < cat.length; i++) text += `${fileKey(ns, cat.ids[i])} ${cat.digestHex(i)} ${cat.sizes[i]}\n`;
    catalogs[ns] = { count: cat.length, totalBytes: cat.totalBytes(), fingerprint: await sha256Hex(new TextEncoder().encode(text)) };
    checked.catalogs++;
    checked.entries += cat.length;
    const want = expected.catalogs?.[ns];
    if (want)
      for (const k of /** @type {const} */ (['count', 'totalBytes', 'fingerprint']))
        if (want[k] !== catalogs[ns][k]) mismatches.push(`catalog of ${ns}: ${k} is ${catalogs[ns][k]}, expected ${want[k]}`);
  }
  if (expected.catalogs)
    for (const ns of Object.keys(expected.catalogs)) if (!catalogs[ns]) mismatches.push(`namespace ${ns} is missing from the bake`);

  status('Self-check: boot pack …');
  const boot = await bake.bootPack();
  const seen = new Set();
  for (const e of boot.entries()) {
    const key = fileKey(e.namespace, e.fileId);
    seen.add(key);
    const data = boot.readEntry(e);
    const digest = await sha256Hex(data);
    checked.bootEntries++;
    // The boot pack must agree with the catalog of the same bake.
    const c = (await bake.catalog(e.namespace).catch(() => null))?.lookup(e.fileId);
    if (!c) mismatches.push(`boot pack entry ${key} is not in the catalogs`);
    else if (c.size !== data.length || !digest.startsWith(c.digest)) mismatches.push(`boot pack entry ${key} differs from its catalog entry`);
    if (expected.boot && expected.boot[key] !== digest) mismatches.push(`boot pack entry ${key}: SHA-256 ${digest}, expected ${expected.boot[key] ?? 'no such entry'}`);
  }
  if (expected.boot) for (const key of Object.keys(expected.boot)) if (!seen.has(key)) mismatches.push(`boot pack lacks ${key}`);

  // The sample: given, or the first, middle and last file of each namespace.
  let sample = expected.sample;
  if (!sample) {
    sample = [];
    for (const ns of bake.namespaces) {
      const cat = await bake.catalog(ns);
      for (const i of new Set([0, cat.length >> 1, cat.length - 1])) if (i >= 0 && i < cat.length) sample.push({ namespace: ns, fileId: cat.ids[i], sha256: '' });
    }
  }
  for (const s of sample) {
    const key = fileKey(s.namespace, s.fileId);
    status(`Self-check: ${key} …`);
    const reads = [bake.file(s.namespace, s.fileId)];
    if (bake.version === 2) reads.push(bake.fileByLink(s.namespace, s.fileId));
    for (const r of await Promise.allSettled(reads)) {
      checked.files++;
      if (r.status === 'rejected') {
        mismatches.push(`${key}: ${r.reason?.message ?? r.reason}`);
        continue;
      }
      const digest = await sha256Hex(r.value.bytes);
      if (s.sha256 && digest !== s.sha256) mismatches.push(`${key} at ${r.value.url}: SHA-256 ${digest}, expected ${s.sha256}`);
    }
  }

  const ok = mismatches.length === 0;
  const summary = `${checked.catalogs} catalogs (${number(checked.entries)} entries), ${checked.bootEntries} boot pack entries, ${checked.files} file reads`;
  $('selfcheck-result').replaceChildren(
    el('p', { class: ok ? 'ok' : 'error', id: 'selfcheck-summary' }, ok ? `All consistent: ${summary}.` : `${mismatches.length} problems in ${summary}:`),
    ...(ok ? [] : [el('ul', {}, ...mismatches.slice(0, 200).map((t) => el('li', {}, t)))]),
  );
  $('selfcheck-section').hidden = false;
  status(ok ? 'Self-check passed.' : 'Self-check found problems.', !ok);
  return { ok, checked, mismatches, catalogs };
}

const show = (/** @type {unknown} */ e) => status(e instanceof Error ? e.message : String(e), true);

const params = new URLSearchParams(location.search);
const base = /** @type {HTMLInputElement} */ ($('base'));
base.value = params.get('base') ?? new URL('./', location.href).href;
$('open-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  open(base.value).catch(show);
});
$('lookup-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const id = /** @type {HTMLInputElement} */ ($('lookup-id')).value;
  lookup(/** @type {HTMLSelectElement} */ ($('lookup-ns')).value, id).catch((e) => {
    $('lookup-result').replaceChildren(el('p', { class: 'error' }, e.message));
  });
});
$('selfcheck-button').addEventListener('click', () => {
  selfCheck().catch(show);
});

// For automated checks: the load as a promise, and the self-check with expectations.
const opened = open(base.value).then(
  () => ({ ok: true }),
  (e) => {
    show(e);
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  },
);
/** @type {any} */ (window).pakPage = { opened, selfCheck };
