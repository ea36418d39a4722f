/**
 * Checks a generation's index and, given the manifest it was found from, that the index describes
 * that manifest: the same SHA-256 and size, the same boot pack, a catalog for each namespace and
 * no other. Every path must be the content name of its SHA-256, so an index cannot send a read
 * anywhere else.
 * @param {string} text
 * @param {{ url?: string, manifest?: Manifest, manifestSha256?: string, manifestSize?: number }} [expect]
 * @returns {GenerationIndex}
 */
export function parseGenerationIndex(text: string, expect?: {
    url?: string;
    manifest?: Manifest;
    manifestSha256?: string;
    manifestSize?: number;
}): GenerationIndex;
/**
 * Checks generations.json: the generations the folder lists, newest first, numbers descending.
 * @param {string} text @param {string} [url]
 * @returns {GenerationHistory}
 */
export function parseGenerationHistory(text: string, url?: string): GenerationHistory;
export function contentPath(sha256: string): string;
export function generationIndexPath(manifestSha256: string): string;
/**
 * One root file of a generation, stored by its contents: `path` (relative to the bake's folder)
 * is `shards/{first two hex digits}/{first 32 hex digits of sha256}.bin`.
 */
export type ContentFile = {
    sha256: string;
    size: number;
    path: string;
};
/**
 * A generation's index: what the folder held when it was published. `catalogs` maps each
 * namespace to its catalog's copy; `manifest` and `bootPack` are the copies of the root files.
 */
export type GenerationIndex = {
    number: number;
    publishedAt: string;
    manifest: ContentFile;
    bootPack: ContentFile;
    catalogs: Map<string, ContentFile & {
        slug: string;
    }>;
};
/**
 * One generation listed in generations.json: its number, time, the SHA-256 of its manifest.json
 * and its index's path. A listed generation whose index is gone has been forgotten by `prune`.
 */
export type GenerationEntry = {
    number: number;
    publishedAt: string;
    manifestSha256: string;
    index: string;
};
/**
 * generations.json: the generations the folder still holds, newest first; `current` is the one
 * manifest.json publishes.
 */
export type GenerationHistory = {
    current: number;
    generations: GenerationEntry[];
};
import type { Manifest } from './manifest.js';
