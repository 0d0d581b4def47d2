// Pure pieces of the workspace canvas: node paths, the arithmetic of a split
// drag, the drop-edge choice of a pane move, and the pane header's labels.

import type { Edge, LayoutNode } from '../client/types';

export type NodePath = readonly number[];

/** The path of child `index` of the node at `path`. */
export function childPath(path: NodePath, index: number): number[] {
  return [...path, index];
}

/** Whether two ratio lists hold the same values, element by element. */
export function ratiosEqual(a: readonly number[], b: readonly number[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

/** A share never drops below this while a handle is dragged. */
export const MIN_SHARE = 0.05;

export function ratioTotal(base: readonly number[]): number {
  const sum = base.reduce((s, v) => s + v, 0);
  return sum === 0 ? 1 : sum;
}

/**
 * The ratios shown while the handle after child `index` is dragged `moved`
 * px along a container `size` px long. Each neighbour is held at the floor
 * on its own, so the sum can grow once one side is pressed to its limit.
 */
export function dragRatios(base: readonly number[], index: number, moved: number, size: number): number[] {
  const delta = (moved / size) * ratioTotal(base);
  const out = base.slice();
  out[index] = Math.max(MIN_SHARE, (base[index] ?? 1) + delta);
  out[index + 1] = Math.max(MIN_SHARE, (base[index + 1] ?? 1) - delta);
  return out;
}

/** A pane move starts once the pointer has gone this far (|dx| + |dy|). */
export const MOVE_THRESHOLD = 5;

export function passesThreshold(dx: number, dy: number): boolean {
  return Math.abs(dx) + Math.abs(dy) >= MOVE_THRESHOLD;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const EDGE_ORDER: readonly Edge[] = ['left', 'right', 'top', 'bottom'];

/**
 * The side of `r` nearest to the point, measured in fractions of the pane's
 * width and height so that each side owns a quarter of any pane. Ties go to
 * the first of left, right, top, bottom.
 */
export function nearestEdge(x: number, y: number, r: Rect): Edge {
  const fx = (x - r.left) / r.width;
  const fy = (y - r.top) / r.height;
  const dist = [fx, 1 - fx, fy, 1 - fy];
  let best = 0;
  for (let i = 1; i < dist.length; i++) if (dist[i] < dist[best]) best = i;
  return EDGE_ORDER[best];
}

/** The folder label of a pane header: "~/" and the last folder name. */
export function shortFolder(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  const last = parts[parts.length - 1];
  return last === undefined ? path : `~/${last}`;
}

/** The one-leaf tree that stands for a zoomed pane. */
export function leafOf(surfaceId: string): LayoutNode {
  return { leaf: { surface_id: surfaceId } };
}
