// The page's findings: the verify code of a failed read, the bake's findings and their table.
import { PakError } from '../pak-reader.js';
import { $, el, number } from './view.js';
/**
 * One finding, shaped like a line of `pak-slicer verify --json`; codes shared with it mean the same.
 * @typedef {{ severity: 'error' | 'warning', code: string, path: string, detail: string }} Finding
 */

/**
 * The verify code of a failed read, where one means the same; otherwise a code of this page.
 * @param {unknown} e
 */
export function codeOf(e) {
  if (!(e instanceof PakError)) return 'error';
  switch (e.kind) {
    case 'network':
      return 'network-error';
    case 'timeout':
    case 'cors':
    case 'content-type':
    case 'aborted':
      return e.kind;
    case 'http':
      if (e.status !== 404) return 'http-error';
      return { manifest: 'bad-manifest', catalog: 'missing-catalog', 'boot-pack': 'missing-boot-pack', shard: 'missing-shard', link: 'missing-link', generation: 'generation-missing' }[e.subject ?? 'manifest'];
    case 'integrity':
      if (e.subject === 'catalog') return 'bad-catalog-crc';
      if (e.subject === 'boot-pack') return e.check === 'size' ? 'boot-pack-size' : 'boot-pack-digest';
      if (e.subject === 'link') return 'wrong-link';
      return e.check === 'size' ? 'size-mismatch' : 'digest-mismatch';
    case 'format':
      return { manifest: 'bad-manifest', catalog: 'bad-catalog', 'boot-pack': 'bad-boot-pack', shard: 'size-mismatch', link: 'wrong-link', generation: 'bad-generations' }[e.subject ?? 'manifest'];
    default:
      return e.kind;
  }
}

/** The findings of the bake shown now: from loading, and from the last check. */
export const findings = {
  /** @type {Finding[]} */
  load: [],
  /** @type {Finding[]} */
  check: [],
  all() {
    return [...this.load, ...this.check];
  },
};

const MAX_SHOWN_FINDINGS = 500;

export function showFindings() {
  const list = findings.all();
  const rows = list.slice(0, MAX_SHOWN_FINDINGS).map((f) => el('tr', { class: f.severity }, el('td', {}, f.code), el('td', { class: 'mono wrap' }, f.path), el('td', { class: 'wrap' }, f.detail)));
  $('finding-rows').replaceChildren(...rows);
  $('findings-more').textContent = list.length > MAX_SHOWN_FINDINGS ? `${number(list.length - MAX_SHOWN_FINDINGS)} more in the report` : '';
  $('findings-section').hidden = list.length === 0;
}
