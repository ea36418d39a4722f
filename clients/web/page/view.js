// The page's small view helpers: elements, number and byte formats, the status line, hex dumps.
export const $ = (/** @type {string} */ id) => /** @type {HTMLElement} */ (document.getElementById(id));

/**
 * Creates an element with attributes and children.
 * @param {string} tag
 * @param {Record<string, string>} [attrs]
 * @param {...(Node | string)} children
 */
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  e.append(...children);
  return e;
}

// One number format everywhere: digits grouped by commas.
export const number = (/** @type {number} */ n) => n.toLocaleString('en-US');
export const decimal = (/** @type {number} */ n) => n.toLocaleString('en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
/** Bytes in binary units with the exact count: "1.2 MiB (1,234,567 B)". @param {number} n @param {boolean} [exact] */
export function bytes(n, exact = true) {
  if (n < 1024) return `${number(n)} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return exact ? `${decimal(v)} ${units[u]} (${number(n)} B)` : `${decimal(v)} ${units[u]}`;
}
export const seconds = (/** @type {number} */ ms) => `${decimal(ms / 1000)} s`;

/** Says something to screen readers and sighted users alike: at phase changes, never per chunk. */
export function announce(/** @type {string} */ text, isError = false) {
  const s = $('status');
  s.textContent = text;
  s.className = isError ? 'error' : '';
}

/** Hex and ASCII of the first bytes, 16 a line. @param {Uint8Array} data @param {number} max */
export function hexView(data, max = 256) {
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
