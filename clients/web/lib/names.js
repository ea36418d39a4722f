// How a bake spells its names: hex digests, file ids, file keys, namespace slugs, URL templates.
import { PakError } from './errors.js';

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

/** Lower-case hex of `bytes`. @param {Uint8Array} bytes */
export function toHex(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += HEX[bytes[i]];
  return s;
}

/** A file id as the bake spells it: "0x" and eight upper-case hex digits. @param {number} id */
export function formatFileId(id) {
  return '0x' + (id >>> 0).toString(16).toUpperCase().padStart(8, '0');
}

/** `label:0xID`, the key the bake uses for one file. @param {string} ns @param {number} id */
export function fileKey(ns, id) {
  return `${ns}:${formatFileId(id)}`;
}

/** The namespace label with every "/" replaced by "-": its folder and file name in a bake. */
export function namespaceSlug(/** @type {string} */ label) {
  return label.replaceAll('/', '-');
}

/**
 * Parses a file id given as decimal or as hex with a 0x prefix ("0x0E000002", "234881026").
 * @param {string | number} text
 * @returns {number}
 */
export function parseFileId(text) {
  if (typeof text === 'number') {
    if (Number.isInteger(text) && text >= 0 && text <= 0xffffffff) return text;
    throw new PakError('usage', `file id ${text} is not an integer from 0 to 0xFFFFFFFF`);
  }
  const t = String(text).trim();
  const m = /^(?:0[xX]([0-9a-fA-F]{1,8})|([0-9]{1,10}))$/.exec(t);
  const value = m ? (m[1] !== undefined ? parseInt(m[1], 16) : Number(m[2])) : NaN;
  if (!(value >= 0 && value <= 0xffffffff))
    throw new PakError('usage', `file id "${t}" is not a number from 0 to 0xFFFFFFFF (decimal, or hex with 0x)`);
  return value;
}

/**
 * Expands a URL template of the manifest. Every placeholder in the template must have a value;
 * an unknown one is an error rather than a literal brace in a URL.
 * @param {string} template
 * @param {Record<string, string>} values
 * @param {string} [what] the manifest field, for the message
 */
export function expandTemplate(template, values, what = 'URL template') {
  return template.replace(/\{([^{}]*)\}/g, (_, name) => {
    if (!Object.hasOwn(values, name))
      throw new PakError('format', `${what} "${template}" has the placeholder {${name}}, expected only ${Object.keys(values).map((k) => `{${k}}`).join(', ')}`);
    return values[name];
  });
}
