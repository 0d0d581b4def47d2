// A workspace's aggregated state as a ring, in the full rows and the rail.

import type { WorkspaceView } from '../client/types';
import { stateColor, tokens } from '../theme';
import { Ring } from '../widgets/Dot';
import { aggregatedState } from './rules';

export function StateRing({ w, size }: { w: WorkspaceView; size: number }) {
  return <Ring size={size} color={stateColor(aggregatedState(w)) ?? tokens.stIdle} />;
}
