// The deployment page: opens a bake, shows each part and its health, checks it, writes a report.
//
// It opens the bake given as ?base=URL (else the folder the page is served from), shows each part
// of it on its own (manifest, every namespace, the boot pack), says at the top whether the bake is
// healthy, checks every file and link on request, and writes the findings as a report with the
// codes `pak-slicer verify` uses. Where the bake keeps generations, it lists those the folder holds
// and checks any of them. Its view helpers, findings, charts and generations are in page/.
import { fileKey, formatFileId, namespaceSlug, openBake, PakError, parseFileId, toHex } from './pak-reader.js';
import { bytesChart, sizeChart } from './page/charts.js';
import { codeOf, findings, showFindings } from './page/findings.js';
import { describeGenerations, showGenerations } from './page/generations.js';
import { $, announce, bytes, el, hexView, number, seconds } from './page/view.js';
/** @import { Finding } from './page/findings.js' */
/** @import { GenerationRow } from './page/generations.js' */

/** @typedef {import('./pak-reader.js').Bake} Bake */
/** @typedef {import('./pak-reader.js').Catalog} Catalog */
/** @typedef {import('./pak-reader.js').BootPack} BootPack */
/** SHA-256 of bytes as hex. @param {Uint8Array} data */
const sha256Hex = async (data) => toHex(new Uint8Array(await crypto.subtle.digest('SHA-256', /** @type {Uint8Array<ArrayBuffer>} */ (data))));

/** A path inside the bake for a URL of it, else the URL. @param {string | undefined} url */
function bakePath(url) {
  if (!url) return '';
  const base = current?.baseUrl;
  return base && url.startsWith(base) ? url.slice(base.length) : url;
}

/** @param {Finding[]} list @param {unknown} e @param {string} [path] */
function addFailure(list, e, path) {
  list.push({ severity: 'error', code: codeOf(e), path: path ?? bakePath(e instanceof PakError ? e.url : undefined), detail: e instanceof Error ? e.message : String(e) });
}

// ---------------------------------------------------------------------------------------------
// The health summary

/**
 * What is known about the bake shown now.
 * @typedef {{ mode: 'none' | 'sample' | 'full', running: boolean, stopped: boolean, entries: number,
 *             checkedEntries: number, reads: number, bootEntries: number, ms: number }} CheckState
 */

/** @type {CheckState} */
let check = { mode: 'none', running: false, stopped: false, entries: 0, checkedEntries: 0, reads: 0, bootEntries: 0, ms: 0 };
/** Parts still loading. */
let loading = 0;

/** Redraws the summary at the top: one sentence that cannot be mistaken. */
function showHealth() {
  const h = $('health');
  const errors = findings.all().filter((f) => f.severity === 'error').length;
  let state;
  let text;
  if (!current) {
    state = 'broken';
    text = 'No bake open.';
  } else if (check.running) {
    state = 'checking';
    text = `Checking: ${number(check.checkedEntries)} of ${number(check.entries)} files${errors ? `, ${number(errors)} errors so far` : ''}.`;
  } else if (check.mode === 'none') {
    state = errors ? 'broken' : 'unchecked';
    text = errors
      ? `${number(errors)} ${errors === 1 ? 'error' : 'errors'} found while loading. Not checked yet: run the full check.`
      : loading
        ? 'Loading…'
        : 'Loaded, not checked: run the full check to read every file.';
  } else {
    const what = check.mode === 'full' ? `${number(check.checkedEntries)} of ${number(check.entries)} files` : `a sample of ${number(check.checkedEntries)} of ${number(check.entries)} files`;
    const unread = current.namespaces.length - catalogs.size;
    const how = ` (${number(check.reads)} reads, ${number(check.bootEntries)} boot pack entries) in ${seconds(check.ms)}${unread ? `; ${number(unread)} of ${number(current.namespaces.length)} catalogs could not be read` : ''}`;
    if (errors) {
      state = 'broken';
      text = `${number(errors)} ${errors === 1 ? 'error' : 'errors'} found. Checked ${what}${how}.`;
    } else if (check.mode === 'full' && !check.stopped && check.checkedEntries === check.entries) {
      state = 'healthy';
      text = `Healthy: checked all ${what}${how}, no errors.`;
    } else {
      state = 'partial';
      text = `No errors in ${what}${how}${check.stopped ? ', stopped before the end' : ''}. ${check.mode === 'sample' ? 'A sample is not a full check.' : ''}`.trim();
    }
  }
  h.className = state;
  h.dataset.state = state;
  $('health-text').textContent = text;
  const canCheck = current !== null && !check.running && loading === 0;
  $('full-button').toggleAttribute('disabled', !canCheck);
  $('sample-button').toggleAttribute('disabled', !canCheck);
  $('stop-button').toggleAttribute('disabled', !check.running);
  // The report says what failed, a bake that could not be opened included.
  $('report-button').toggleAttribute('disabled', false);
}

/** The report of the bake shown now, as `pak-slicer verify --json` would summarise it. */
function report() {
  const list = findings.all();
  /** @type {Record<string, number>} */
  const codes = {};
  for (const f of list) codes[f.code] = (codes[f.code] ?? 0) + 1;
  return {
    bake: current?.baseUrl ?? base.value,
    manifest: current ? { version: current.version, generated_at: current.manifest.generatedAt, boot_pack_sha256: current.manifest.bootPack.sha256 } : null,
    generation: shownGeneration(),
    check: { ...check },
    summary: { errors: list.filter((f) => f.severity === 'error').length, warnings: list.filter((f) => f.severity === 'warning').length, codes },
    findings: list,
    written_at: new Date().toISOString(),
  };
}

/** The number and time of the generation shown, when the bake keeps generations. */
function shownGeneration() {
  const pin = current?.pinned;
  if (pin) return { number: pin.number, published_at: pin.publishedAt };
  const now = current && showsLatest ? generations.find((r) => r.current) : undefined;
  return now ? { number: now.number, published_at: now.publishedAt } : null;
}

function downloadReport() {
  const url = URL.createObjectURL(new Blob([JSON.stringify(report(), null, 2) + '\n'], { type: 'application/json' }));
  const a = /** @type {HTMLAnchorElement} */ ($('report-download'));
  a.href = url;
  a.click();
}

// ---------------------------------------------------------------------------------------------
// Opening a bake: every part loads and shows on its own

/** The bake shown now; replaced when another is opened. @type {Bake | null} */
let current = null;
/** Catalogs loaded so far, by namespace. @type {Map<string, Catalog>} */
let catalogs = new Map();
/** @type {BootPack | null} */
let bootPack = null;
/** Rows of the namespace table. @type {Map<string, HTMLTableRowElement>} */
let rows = new Map();
/** @type {AbortController | null} */
let checkControl = null;
/** The generations the folder holds, as last listed. @type {GenerationRow[]} */
let generations = [];
/**
 * Whether the bake shown is the generation published now. Links belong to that one alone: the
 * check of an older generation reads its files by content address only.
 */
let showsLatest = true;

/** Forgets what the page shows of a bake, before another is shown. */
function reset() {
  checkControl?.abort(new Error('another bake was opened'));
  current = null;
  catalogs = new Map();
  bootPack = null;
  findings.load = [];
  findings.check = [];
  check = { mode: 'none', running: false, stopped: false, entries: 0, checkedEntries: 0, reads: 0, bootEntries: 0, ms: 0 };
  for (const id of ['manifest-section', 'namespaces-section', 'charts-section', 'boot-section', 'lookup-section', 'findings-section']) $(id).hidden = true;
  $('lookup-result').replaceChildren();
  $('report-download').hidden = true;
  showHealth();
}

/** @param {string} baseUrl */
async function open(baseUrl) {
  reset();
  generations = [];
  showsLatest = true;
  $('generations-section').hidden = true;
  announce(`Opening ${baseUrl} …`);
  let bake;
  try {
    // The published root files, as every reader of the bake's layout reads them; each
    // generation's copies are checked from the generations table.
    bake = await openBake(baseUrl, { pin: false });
  } catch (e) {
    addFailure(findings.load, e, 'manifest.json');
    showFindings();
    showHealth();
    $('health-text').textContent = `No bake: ${e instanceof Error ? e.message : String(e)}`;
    announce(`The bake could not be opened.`, true);
    throw e;
  }
  await show(bake);
  if (current === bake) await listGenerations(bake);
}

/**
 * Lists the generations the folder holds beside the bake shown (the latest): number, time, files,
 * bytes and what each shares with the latest. A failure to list them is a finding.
 * @param {Bake} bake
 */
async function listGenerations(bake) {
  try {
    const history = await bake.generations();
    if (!history || current !== bake) return;
    generations = await describeGenerations(bake, history);
    if (current !== bake) return;
    const now = generations.find((r) => r.current);
    if (now) $('generation-field').textContent = `${number(now.number)}, published ${now.publishedAt}: the published root files`;
    showGenerations(generations, bake.pinned?.number ?? null, (row) => {
      checkGeneration(row.number).catch(showError);
    });
  } catch (e) {
    if (current !== bake) return;
    addFailure(findings.load, e, 'generations.json');
    showFindings();
    showHealth();
  }
}

/**
 * Shows one of the generations listed and runs the full check on it.
 * @param {number} number
 */
async function checkGeneration(number) {
  const row = generations.find((r) => r.number === number);
  if (!row?.bake) throw new Error(`generation ${number} is not held by the folder`);
  if (check.running) throw new Error('a check is running');
  reset();
  showsLatest = row.current;
  await show(row.bake);
  showGenerations(generations, number, (r) => {
    checkGeneration(r.number).catch(showError);
  });
  return runCheck('full');
}

/**
 * Shows a bake: its manifest, each namespace and the boot pack, each loading on its own.
 * @param {Bake} bake
 */
async function show(bake) {
  current = bake;
  const m = bake.manifest;
  const fields = /** @type {[string, string | Node][]} */ ([
    ['Base URL', el('span', { class: 'wrap' }, bake.baseUrl)],
    ['Schema', String(m.version)],
    ['Generated at', m.generatedAt],
    ['Boot pack', `${m.bootPack.url}, ${bytes(m.bootPack.size)}`],
    ['Boot pack SHA-256', el('span', { class: 'mono wrap', id: 'boot-sha256' }, m.bootPack.sha256)],
    ['Source iterations', `portal ${number(m.source.portal_dat_iteration)}, cell ${number(m.source.cell_dat_iteration)}, local ${number(m.source.local_dat_iteration)}`],
    ['Namespaces', number(m.namespaces.length)],
    ['Generation', el('span', { id: 'generation-field' }, bake.pinned ? `${number(bake.pinned.number)}, published ${bake.pinned.publishedAt}, read from its copies stored by content` : 'none listed')],
  ]);
  if (m.version === 2) {
    fields.push(['Shard URL template', el('code', { class: 'wrap' }, m.shardUrlTemplate ?? '')]);
    fields.push(['Catalog URL template', el('code', { class: 'wrap' }, m.catalogUrlTemplate ?? 'null')]);
  }
  $('manifest-fields').replaceChildren(...fields.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
  $('manifest-section').hidden = false;
  $('lookup-ns').replaceChildren(...m.namespaces.map((ns) => el('option', { value: ns }, ns)));
  $('lookup-section').hidden = false;

  rows = new Map(
    m.namespaces.map((ns) => [
      ns,
      /** @type {HTMLTableRowElement} */ (el('tr', { 'data-namespace': ns }, el('td', {}, ns), el('td', { class: 'num' }, '…'), el('td', { class: 'num' }, ''), el('td', { class: 'state' }, 'loading'), el('td', { class: 'check' }, ''))),
    ]),
  );
  $('namespace-rows').replaceChildren(...rows.values());
  $('namespaces-section').hidden = false;

  // Every namespace and the boot pack load side by side; a failure marks only its own part.
  loading = m.namespaces.length + 1;
  showHealth();
  const parts = [...m.namespaces.map((ns) => loadNamespace(bake, ns)), loadBootPack(bake)];
  await Promise.all(parts);
  if (current !== bake) return;
  if (catalogs.size > 0) {
    $('chart-bytes').replaceChildren(bytesChart(catalogs));
    $('chart-sizes').replaceChildren(sizeChart(catalogs));
    $('charts-section').hidden = false;
  }
  const files = [...catalogs.values()].reduce((n, c) => n + c.length, 0);
  const errors = findings.load.length;
  announce(
    errors
      ? `Opened with ${number(errors)} ${errors === 1 ? 'error' : 'errors'}: ${number(catalogs.size)} of ${number(m.namespaces.length)} catalogs and ${bootPack ? 'the boot pack' : 'no boot pack'} loaded.`
      : `Opened: schema ${m.version}, ${number(files)} files in ${number(m.namespaces.length)} namespaces, boot pack of ${number(/** @type {BootPack | null} */ (bootPack)?.entryCount ?? 0)} entries.`,
    errors > 0,
  );
}

/** @param {Bake} bake @param {string} ns */
async function loadNamespace(bake, ns) {
  const row = /** @type {HTMLTableRowElement} */ (rows.get(ns));
  const bar = el('progress', { 'aria-label': `catalog of ${ns}` });
  row.cells[1].replaceChildren(bar);
  try {
    const cat = await bake.catalog(ns, {
      onProgress: ({ loaded, total }) => {
        if (total) {
          bar.setAttribute('max', String(total));
          bar.setAttribute('value', String(loaded));
        }
      },
    });
    if (current !== bake) return;
    catalogs.set(ns, cat);
    row.cells[1].textContent = number(cat.length);
    row.cells[2].textContent = bytes(cat.totalBytes(), false);
    row.cells[3].replaceChildren(m2(bake) ? el('a', { href: bake.catalogUrl(ns) }, `✓ ${namespaceSlug(ns)}.bin`) : '✓ listed in manifest.json');
    row.cells[3].className = 'state ok';
  } catch (e) {
    if (current !== bake) return;
    addFailure(findings.load, e);
    row.cells[1].textContent = '—';
    row.cells[3].replaceChildren(el('span', { class: 'error' }, `✗ ${codeOf(e)}: ${e instanceof Error ? e.message : String(e)}`));
    row.cells[3].className = 'state error';
    showFindings();
  } finally {
    if (current === bake) {
      loading--;
      showHealth();
    }
  }
}

const m2 = (/** @type {Bake} */ bake) => bake.version === 2;

/** @param {Bake} bake */
async function loadBootPack(bake) {
  $('boot-section').hidden = false;
  $('boot-summary').className = '';
  $('boot-summary').textContent = 'Loading the boot pack …';
  $('boot-rows').replaceChildren();
  try {
    const boot = await bake.bootPack();
    if (current !== bake) return;
    bootPack = boot;
    const entries = boot.entries();
    $('boot-summary').className = 'ok';
    $('boot-summary').textContent = `✓ ${number(entries.length)} entries in ${number(boot.spans.length)} namespaces, ${bytes(boot.size)}; size and SHA-256 match the manifest.`;
    $('boot-rows').replaceChildren(
      ...entries.map((e) =>
        el('tr', {}, el('td', {}, e.namespace), el('td', { class: 'mono' }, formatFileId(e.fileId)), el('td', { class: 'num' }, number(e.size)), el('td', { class: 'num' }, number(e.compSize)), el('td', {}, e.flags & 1 ? 'zstd' : 'stored')),
      ),
    );
  } catch (e) {
    if (current !== bake) return;
    addFailure(findings.load, e, bake.manifest.bootPack.url);
    $('boot-summary').className = 'error';
    $('boot-summary').textContent = `✗ ${codeOf(e)}: ${e instanceof Error ? e.message : String(e)}`;
    showFindings();
  } finally {
    if (current === bake) {
      loading--;
      showHealth();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Checks

/**
 * What a quick check compares with, all optional:
 * @typedef {{
 *   catalogs?: Record<string, { count: number, totalBytes: number, fingerprint: string }>,
 *   boot?: Record<string, string>,
 *   sample?: { namespace: string, fileId: number, sha256: string }[],
 * }} Expected
 * `fingerprint` is the SHA-256 of the lines "label:0xID digest size\n" of every entry in order;
 * `boot` maps each key of the boot pack to the SHA-256 of its contents.
 */

/** Per-namespace progress of a check, drawn at most every 200 ms. */
class CheckProgress {
  constructor() {
    /** @type {Map<string, { done: number, total: number, bar: HTMLProgressElement, text: HTMLElement }>} */
    this.byNs = new Map();
    this.timer = 0;
  }

  /** @param {string} ns @param {number} total */
  add(ns, total) {
    const bar = /** @type {HTMLProgressElement} */ (el('progress', { max: String(Math.max(1, total)), value: '0', 'aria-label': `check of ${ns}` }));
    const text = el('span', {}, `0 / ${number(total)}`);
    rows.get(ns)?.cells[4].replaceChildren(bar, ' ', text);
    this.byNs.set(ns, { done: 0, total, bar, text });
  }

  /** @param {string} ns */
  step(ns) {
    const p = this.byNs.get(ns);
    if (p) p.done++;
    check.checkedEntries++;
    if (!this.timer) this.timer = window.setTimeout(() => this.draw(), 200);
  }

  draw() {
    this.timer = 0;
    for (const p of this.byNs.values()) {
      p.bar.value = p.done;
      p.text.textContent = `${number(p.done)} / ${number(p.total)}`;
    }
    showHealth();
  }
}

/**
 * Compares every boot pack entry with its catalog entry; mismatches go to `list`.
 * @param {Bake} bake @param {Finding[]} list @param {Expected['boot']} [expected]
 */
async function checkBootPack(bake, list, expected) {
  let boot;
  try {
    boot = await bake.bootPack();
  } catch (e) {
    // Reported where the boot pack is loaded; a check does not hide it either.
    if (!findings.load.some((f) => f.path === bake.manifest.bootPack.url)) addFailure(list, e, bake.manifest.bootPack.url);
    return;
  }
  const seen = new Set();
  for (const e of boot.entries()) {
    const key = fileKey(e.namespace, e.fileId);
    seen.add(key);
    let data;
    try {
      // In steps: a large compressed entry does not freeze the page.
      data = await boot.readEntryAsync(e);
    } catch (err) {
      addFailure(list, err, `${bake.manifest.bootPack.url} ${key}`);
      continue;
    }
    const digest = await sha256Hex(data);
    check.bootEntries++;
    const cat = catalogs.get(e.namespace);
    const c = cat?.lookup(e.fileId);
    const where = `${bake.manifest.bootPack.url} ${key}`;
    if (!cat) {
      if (!bake.namespaces.includes(e.namespace)) list.push({ severity: 'error', code: 'boot-pack-mismatch', path: where, detail: `boot pack entry ${key} is in no namespace of the manifest` });
    } else if (!c) list.push({ severity: 'error', code: 'boot-pack-mismatch', path: where, detail: `boot pack entry ${key} is not in the catalog of ${e.namespace}` });
    else if (c.size !== data.length || !digest.startsWith(c.sha256 ?? c.digest))
      list.push({ severity: 'error', code: 'boot-pack-mismatch', path: where, detail: `boot pack entry ${key} (${number(data.length)} bytes, SHA-256 ${digest}) differs from its catalog entry (${number(c.size)} bytes, ${c.sha256 ?? c.digest})` });
    if (expected && expected[key] !== digest) list.push({ severity: 'error', code: 'expected', path: where, detail: `boot pack entry ${key}: SHA-256 ${digest}, expected ${expected[key] ?? 'no such entry'}` });
  }
  if (expected) for (const key of Object.keys(expected)) if (!seen.has(key)) list.push({ severity: 'error', code: 'expected', path: bake.manifest.bootPack.url, detail: `boot pack lacks ${key}` });
}

/**
 * Reads files through the bake's scheduler (which bounds the requests in flight), by content
 * address and, in schema 2 when the bake shown is the latest generation, by link, each checked
 * against its catalog; failures go to `list`.
 * @param {Bake} bake
 * @param {{ namespace: string, fileId: number, sha256?: string }[]} files
 * @param {Finding[]} list
 * @param {CheckProgress} progress
 * @param {AbortSignal} signal
 */
async function readFiles(bake, files, list, progress, signal) {
  let next = 0;
  // Enough callers to keep the scheduler's pool full; the pool itself bounds the requests.
  const worker = async () => {
    while (next < files.length && !signal.aborted) {
      const s = files[next++];
      const reads = [bake.file(s.namespace, s.fileId, { fresh: true, signal })];
      if (bake.version === 2 && showsLatest) reads.push(bake.fileByLink(s.namespace, s.fileId, { fresh: true, fallback: false, signal }));
      const settled = await Promise.allSettled(reads);
      /** How a read failed, for telling one fault seen twice: kind, status, size or digest. */
      const how = (/** @type {PromiseSettledResult<unknown> | undefined} */ r) =>
        r?.status === 'rejected' && r.reason instanceof PakError ? `${r.reason.kind} ${r.reason.status ?? ''} ${r.reason.check ?? ''}` : null;
      for (const [k, r] of settled.entries()) {
        if (r.status === 'rejected') {
          // A link to a shard that is missing or damaged fails the same way the shard does: the
          // shard is the one finding, as in verify.
          const linkToBadShard = k === 1 && how(settled[0]) !== null && how(settled[0]) === how(r);
          if (!(r.reason instanceof PakError && r.reason.kind === 'aborted') && !linkToBadShard) addFailure(list, r.reason);
          continue;
        }
        check.reads++;
        if (s.sha256) {
          const digest = await sha256Hex(r.value.bytes);
          if (digest !== s.sha256) list.push({ severity: 'error', code: 'expected', path: bakePath(r.value.url), detail: `${fileKey(s.namespace, s.fileId)}: SHA-256 ${digest}, expected ${s.sha256}` });
        }
      }
      if (!signal.aborted) progress.step(s.namespace);
    }
  };
  await Promise.all(Array.from({ length: 2 * bake.scheduler.opts.concurrency }, worker));
}

/**
 * Runs a check of the bake shown now: `full` reads every file of every loaded catalog, `sample`
 * the first, middle and last of each namespace (or `expected.sample`). Both compare the boot pack
 * with the catalogs and, given `expected`, the catalogs and boot pack with what it says.
 * @param {'full' | 'sample'} mode
 * @param {Expected} [expected]
 */
async function runCheck(mode, expected = {}) {
  const bake = current;
  if (!bake) throw new Error('no bake is open');
  if (check.running) throw new Error('a check is running');
  const control = new AbortController();
  checkControl = control;
  /** @type {Finding[]} */
  const list = [];
  findings.check = list;
  const t0 = performance.now();
  check = { mode, running: true, stopped: false, entries: 0, checkedEntries: 0, reads: 0, bootEntries: 0, ms: 0 };
  announce(mode === 'full' ? 'Full check started.' : 'Quick check of a sample started.');
  showFindings();
  showHealth();
  const progress = new CheckProgress();
  /** @type {Record<string, { count: number, totalBytes: number, fingerprint: string }>} */
  const fingerprints = {};
  try {
    // Catalogs that failed to load are tried once more: they may have been fixed meanwhile.
    for (const ns of bake.namespaces)
      if (!catalogs.has(ns))
        try {
          catalogs.set(ns, await bake.catalog(ns, { signal: control.signal }));
        } catch (e) {
          if (!findings.load.some((f) => f.detail === (e instanceof Error ? e.message : String(e)))) addFailure(list, e);
        }
    for (const [ns, cat] of catalogs) {
      let text = '';
      if (expected.catalogs) for (let i = 0; i < cat.length; i++) text += `${fileKey(ns, cat.ids[i])} ${cat.digestHex(i)} ${cat.sizes[i]}\n`;
      fingerprints[ns] = { count: cat.length, totalBytes: cat.totalBytes(), fingerprint: expected.catalogs ? await sha256Hex(new TextEncoder().encode(text)) : '' };
      const want = expected.catalogs?.[ns];
      if (want)
        for (const k of /** @type {const} */ (['count', 'totalBytes', 'fingerprint']))
          if (want[k] !== fingerprints[ns][k]) list.push({ severity: 'error', code: 'expected', path: ns, detail: `catalog of ${ns}: ${k} is ${fingerprints[ns][k]}, expected ${want[k]}` });
    }
    if (expected.catalogs) for (const ns of Object.keys(expected.catalogs)) if (!catalogs.has(ns)) list.push({ severity: 'error', code: 'expected', path: ns, detail: `namespace ${ns} is missing from the bake` });
    check.entries = [...catalogs.values()].reduce((n, c) => n + c.length, 0);

    await checkBootPack(bake, list, expected.boot);

    /** @type {{ namespace: string, fileId: number, sha256?: string }[]} */
    let files = [];
    if (mode === 'full') {
      for (const [ns, cat] of catalogs) for (let i = 0; i < cat.length; i++) files.push({ namespace: ns, fileId: cat.ids[i] });
    } else {
      files = expected.sample ?? [...catalogs].flatMap(([ns, cat]) => [...new Set([0, cat.length >> 1, cat.length - 1])].filter((i) => i >= 0 && i < cat.length).map((i) => ({ namespace: ns, fileId: cat.ids[i] })));
    }
    /** @type {Map<string, number>} */
    const perNs = new Map();
    for (const f of files) perNs.set(f.namespace, (perNs.get(f.namespace) ?? 0) + 1);
    for (const [ns, n] of perNs) progress.add(ns, n);
    if (mode === 'sample') check.entries = [...catalogs.values()].reduce((n, c) => n + c.length, 0);
    await readFiles(bake, files, list, progress, control.signal);
  } finally {
    check.running = false;
    check.stopped = control.signal.aborted;
    check.ms = performance.now() - t0;
    if (checkControl === control) checkControl = null;
    if (current === bake) {
      progress.draw();
      showFindings();
      showHealth();
      const errors = findings.all().filter((f) => f.severity === 'error').length;
      announce(`${mode === 'full' ? 'Full check' : 'Quick check'} ${check.stopped ? 'stopped' : 'finished'}: ${errors ? `${number(errors)} ${errors === 1 ? 'error' : 'errors'}` : 'no errors'} in ${number(check.checkedEntries)} files.`, errors > 0);
    }
  }
  return { ok: list.length === 0, mode, check: { ...check }, findings: list, catalogs: fingerprints };
}

// ---------------------------------------------------------------------------------------------
// Lookup

/** @param {string} ns @param {string} idText */
async function lookup(ns, idText) {
  const bake = current;
  if (!bake) return;
  const out = $('lookup-result');
  out.replaceChildren('Looking up …');
  const id = parseFileId(idText);
  const f = await bake.file(ns, id);
  const url = URL.createObjectURL(new Blob([/** @type {Uint8Array<ArrayBuffer>} */ (f.bytes)], { type: 'application/octet-stream' }));
  const fields = /** @type {[string, string | Node][]} */ ([
    ['File', fileKey(ns, id)],
    ['Size', bytes(f.size)],
    ['Content address', el('span', { class: 'mono wrap', id: 'lookup-digest' }, f.digest)],
    ['SHA-256', el('span', { class: 'mono wrap' }, f.sha256 ?? `${await sha256Hex(f.bytes)} (checked against the catalog)`)],
    ['Shard URL', el('a', { href: f.shardUrl, class: 'wrap' }, f.shardUrl)],
  ]);
  if (f.linkUrl) fields.push(['Link URL', el('a', { href: f.linkUrl, class: 'wrap' }, f.linkUrl)]);
  out.replaceChildren(
    el('dl', {}, ...fields.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)])),
    el('pre', { class: 'hex', id: 'lookup-hex' }, hexView(f.bytes)),
    el('a', { href: url, download: `${namespaceSlug(ns)}-${formatFileId(id)}.bin`, id: 'lookup-download' }, `Download ${formatFileId(id)}.bin`),
  );
  announce(`Found ${fileKey(ns, id)}, ${bytes(f.size)}.`);
}

// ---------------------------------------------------------------------------------------------
// Wiring

const showError = (/** @type {unknown} */ e) => announce(e instanceof Error ? e.message : String(e), true);

const params = new URLSearchParams(location.search);
const base = /** @type {HTMLInputElement} */ ($('base'));
base.value = params.get('base') ?? new URL('./', location.href).href;
$('open-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  open(base.value).catch(() => {});
});
$('lookup-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const id = /** @type {HTMLInputElement} */ ($('lookup-id')).value;
  lookup(/** @type {HTMLSelectElement} */ ($('lookup-ns')).value, id).catch((e) => {
    $('lookup-result').replaceChildren(el('p', { class: 'error', role: 'alert' }, e.message));
  });
});
$('full-button').addEventListener('click', () => {
  runCheck('full').catch(showError);
});
$('sample-button').addEventListener('click', () => {
  runCheck('sample').catch(showError);
});
$('stop-button').addEventListener('click', () => checkControl?.abort(new Error('stopped')));
$('report-button').addEventListener('click', downloadReport);

// For automated checks: the load as a promise, the checks, the report.
const opened = open(base.value).then(
  () => ({ ok: true }),
  (e) => ({ ok: false, error: e instanceof Error ? e.message : String(e), kind: e instanceof PakError ? e.kind : undefined }),
);

/** @type {any} */ (window).pakPage = {
  opened,
  fullCheck: () => runCheck('full'),
  selfCheck: (/** @type {Expected | undefined} */ expected) => runCheck('sample', expected),
  stop: () => checkControl?.abort(new Error('stopped')),
  report,
  scheduler: () => current?.scheduler,
  // The generations listed, without their bakes; the full check of one of them.
  generations: () => generations.map(({ bake, entry, ...row }) => row),
  checkGeneration,
};
