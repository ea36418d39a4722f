// The page's charts, plain SVG: bytes per namespace and files by size.
import { bytes, number } from './view.js';
/** @import { Catalog } from '../pak-reader.js' */
const SVG = 'http://www.w3.org/2000/svg';
/** @param {string} tag @param {Record<string, string | number>} attrs @param {...(Node | string)} children */
function svg(tag, attrs, ...children) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  e.append(...children);
  return e;
}

/** Bytes per namespace, one bar each. @param {Map<string, Catalog>} catalogs */
export function bytesChart(catalogs) {
  const rows = [...catalogs].map(([ns, c]) => ({ ns, total: c.totalBytes() }));
  const max = Math.max(1, ...rows.map((r) => r.total));
  const height = 22 * rows.length + 4;
  return svg(
    'svg',
    { viewBox: `0 0 300 ${height}`, width: '100%', role: 'img', 'aria-label': `Bytes per namespace: ${rows.map((r) => `${r.ns} ${bytes(r.total, false)}`).join(', ')}` },
    ...rows.map((r, i) =>
      svg(
        'g',
        {},
        svg('text', { x: 0, y: 22 * i + 15, 'font-size': 11 }, r.ns),
        svg('rect', { x: 90, y: 22 * i + 4, width: Math.max(1, (130 * r.total) / max), height: 14, fill: '#3b6ea8' }),
        svg('text', { x: 94 + (130 * r.total) / max, y: 22 * i + 15, 'font-size': 10 }, bytes(r.total, false)),
      ),
    ),
  );
}

/** How many files fall in each power-of-two size range, over every namespace. @param {Map<string, Catalog>} catalogs */
export function sizeChart(catalogs) {
  /** @type {number[]} */
  const buckets = [];
  for (const c of catalogs.values())
    for (let i = 0; i < c.length; i++) {
      const b = c.sizes[i] === 0 ? 0 : Math.floor(Math.log2(c.sizes[i])) + 1;
      buckets[b] = (buckets[b] ?? 0) + 1;
    }
  const first = buckets.findIndex((v) => v !== undefined);
  const counts = Array.from({ length: Math.max(0, buckets.length - first) }, (_, i) => buckets[first + i] ?? 0);
  const max = Math.max(1, ...counts);
  const w = 300 / Math.max(1, counts.length);
  const label = (/** @type {number} */ b) => (b === 0 ? '0' : bytes(2 ** (b - 1), false).replace('.0 ', ' '));
  return svg(
    'svg',
    { viewBox: '0 0 300 130', width: '100%', role: 'img', 'aria-label': `Files by size: ${counts.map((n, i) => `${number(n)} from ${label(first + i)}`).join(', ')}` },
    ...counts.map((n, i) =>
      svg('rect', { x: i * w + 1, y: 110 - (100 * n) / max, width: Math.max(1, w - 2), height: (100 * n) / max, fill: '#5a8f4e' }, svg('title', {}, `${number(n)} files from ${label(first + i)}`)),
    ),
    svg('text', { x: 0, y: 125, 'font-size': 10 }, label(first)),
    svg('text', { x: 300, y: 125, 'font-size': 10, 'text-anchor': 'end' }, `${label(first + counts.length - 1)} and up`),
  );
}
