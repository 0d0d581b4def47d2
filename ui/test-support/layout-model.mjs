// The daemon's layout operations as the stub host plays them: preset trees,
// ratio updates by node path, pane moves and closes. Layouts are the wire's
// LayoutNode records; every function returns a new tree.

const leaf = (id) => ({ leaf: { surface_id: id } });
const split = (orient, children) => ({
  split: { orient, ratios: children.map(() => 1 / children.length), children },
});
const row = (ids) => (ids.length === 1 ? leaf(ids[0]) : split('h', ids.map(leaf)));

export const PRESET_SLOTS = { 1: 1, '2lr': 2, '2tb': 2, '2+1': 3, '1+2': 3, 3: 3, '2x2': 4, 4: 4, '2x3': 6, '2x4': 8 };

/** The tree a preset gives for the new surfaces `ids`, in slot order. */
export function presetTree(id, ids) {
  switch (id) {
    case '1':
      return leaf(ids[0]);
    case '2lr':
    case '3':
    case '4':
      return row(ids);
    case '2tb':
      return split('v', ids.map(leaf));
    case '2+1':
      return split('h', [leaf(ids[0]), split('v', [leaf(ids[1]), leaf(ids[2])])]);
    case '1+2':
      return split('h', [split('v', [leaf(ids[0]), leaf(ids[1])]), leaf(ids[2])]);
    case '2x2':
    case '2x3':
    case '2x4': {
      const half = ids.length / 2;
      return split('v', [row(ids.slice(0, half)), row(ids.slice(half))]);
    }
    default:
      throw new Error('BAD_REQUEST: unknown preset');
  }
}

const FLOOR = 0.05;

/** Raises values to the floor, then scales to sum 1 holding any that would fall below it. */
export function normaliseRatios(ratios) {
  const r = ratios.map((v) => Math.max(FLOOR, v));
  const held = new Set();
  for (;;) {
    const free = r.map((_, i) => i).filter((i) => !held.has(i));
    const room = 1 - held.size * FLOOR;
    const sum = free.reduce((s, i) => s + r[i], 0);
    const low = free.filter((i) => (r[i] / sum) * room < FLOOR);
    if (low.length === 0 || low.length === free.length) {
      for (const i of free) r[i] = (r[i] / sum) * room;
      for (const i of held) r[i] = FLOOR;
      return r;
    }
    for (const i of low) held.add(i);
  }
}

const BAD_RATIOS = 'BAD_REQUEST: invalid node_path or ratios';

export function setRatios(layout, path, ratios) {
  const walk = (node, depth) => {
    if (!node || 'leaf' in node) throw new Error(BAD_RATIOS);
    const s = node.split;
    if (depth === path.length) {
      if (ratios.length !== s.children.length) throw new Error(BAD_RATIOS);
      return { split: { ...s, ratios: normaliseRatios(ratios) } };
    }
    const at = path[depth];
    if (!(at >= 0 && at < s.children.length)) throw new Error(BAD_RATIOS);
    const children = s.children.slice();
    children[at] = walk(children[at], depth + 1);
    return { split: { ...s, children } };
  };
  return walk(layout, 0);
}

export function leafIds(node) {
  if (!node) return [];
  return 'leaf' in node ? [node.leaf.surface_id] : node.split.children.flatMap(leafIds);
}

/** The tree without leaf `id`; a split left with one child collapses into it. */
export function removeLeaf(node, id) {
  if (!node) return null;
  if ('leaf' in node) return node.leaf.surface_id === id ? null : node;
  const kept = [];
  const ratios = [];
  node.split.children.forEach((c, i) => {
    const next = removeLeaf(c, id);
    if (next !== null) {
      kept.push(next);
      ratios.push(node.split.ratios[i] ?? 1);
    }
  });
  if (kept.length === 0) return null;
  if (kept.length === 1) return kept[0];
  const sum = ratios.reduce((s, v) => s + v, 0);
  return { split: { ...node.split, children: kept, ratios: ratios.map((v) => v / sum) } };
}

/** Puts leaf `id` beside leaf `target` on `edge`; unchanged unless both are leaves of the tree and differ. */
export function moveSurface(layout, id, target, edge) {
  const ids = leafIds(layout);
  if (id === target || !ids.includes(id) || !ids.includes(target)) return layout;
  const orient = edge === 'left' || edge === 'right' ? 'h' : 'v';
  const after = edge === 'right' || edge === 'bottom';
  const place = (node) => {
    if ('leaf' in node) {
      if (node.leaf.surface_id !== target) return node;
      return split(orient, after ? [node, leaf(id)] : [leaf(id), node]);
    }
    return { split: { ...node.split, children: node.split.children.map(place) } };
  };
  return place(removeLeaf(layout, id));
}
