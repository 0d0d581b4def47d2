import type { Edge, LayoutNode } from '../src/client/types';

export const PRESET_SLOTS: Record<string, number>;
export function presetTree(id: string, ids: string[]): LayoutNode;
export function normaliseRatios(ratios: number[]): number[];
export function setRatios(layout: LayoutNode, path: number[], ratios: number[]): LayoutNode;
export function leafIds(node: LayoutNode | null): string[];
export function removeLeaf(node: LayoutNode | null, id: string): LayoutNode | null;
export function moveSurface(layout: LayoutNode, id: string, target: string, edge: Edge): LayoutNode;
