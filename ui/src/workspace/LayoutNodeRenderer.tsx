// A node of the layout: a leaf becomes a pane, a split a split container
// whose children come back here with their own paths.

import type { LayoutNode } from '../client/types';
import type { NodePath } from './layout';
import { PaneFrame } from './PaneFrame';
import type { PaneInputs } from './paneInputs';
import { SplitContainer } from './SplitContainer';

export interface LayoutNodeRendererProps extends PaneInputs {
  node: LayoutNode;
  path: NodePath;
}

export function LayoutNodeRenderer({ node, path, ...inputs }: LayoutNodeRendererProps) {
  if ('leaf' in node) return <PaneFrame {...inputs} key={node.leaf.surface_id} id={node.leaf.surface_id} />;
  return <SplitContainer {...inputs} split={node.split} path={path} />;
}
