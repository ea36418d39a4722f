/** Lower-case hex of `bytes`. @param {Uint8Array} bytes */
export function toHex(bytes: Uint8Array): string;
/** A file id as the bake spells it: "0x" and eight upper-case hex digits. @param {number} id */
export function formatFileId(id: number): string;
/** `label:0xID`, the key the bake uses for one file. @param {string} ns @param {number} id */
export function fileKey(ns: string, id: number): string;
/** The namespace label with every "/" replaced by "-": its folder and file name in a bake. */
export function namespaceSlug(label: string): string;
/**
 * Parses a file id given as decimal or as hex with a 0x prefix ("0x0E000002", "234881026").
 * @param {string | number} text
 * @returns {number}
 */
export function parseFileId(text: string | number): number;
/**
 * Expands a URL template of the manifest. Every placeholder in the template must have a value;
 * an unknown one is an error rather than a literal brace in a URL.
 * @param {string} template
 * @param {Record<string, string>} values
 * @param {string} [what] the manifest field, for the message
 */
export function expandTemplate(template: string, values: Record<string, string>, what?: string): string;
