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
export function parseManifest(text: string, url?: string): Manifest;
/**
 * `listing` is schema 1's per-file list, turned into one Catalog per namespace.
 */
export type Manifest = {
    version: 1 | 2;
    generatedAt: string;
    source: {
        portal_dat_iteration: number;
        cell_dat_iteration: number;
        local_dat_iteration: number;
    };
    bootPack: {
        url: string;
        size: number;
        sha256: string;
        covers?: string[];
    };
    namespaces: string[];
    catalogVersion?: number;
    shardUrlTemplate?: string;
    catalogUrlTemplate?: string | null;
    listing?: Map<string, Catalog>;
};
import { Catalog } from './catalog.js';
