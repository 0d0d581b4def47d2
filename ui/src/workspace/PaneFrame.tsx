// One pane of the canvas: a frame with a header and the surface's terminal,
// or the exited view once the surface's process has ended.

import { GripVertical, Maximize2, Minimize2, RotateCw, X } from 'lucide-preact';
import type { CSSProperties } from 'preact';
import { useState } from 'preact/hooks';
import * as client from '../client';
import type { SurfaceState, SurfaceView } from '../client/types';
import { SearchBar } from '../terminal/SearchBar';
import { TerminalPane } from '../terminal/TerminalPane';
import { fonts, stateColor, surfaceVars, tokens } from '../theme';
import { Ring } from '../widgets/Dot';
import { DropOverlay } from './DropOverlay';
import { shortFolder } from './layout';
import type { PaneInputs } from './paneInputs';

const ignore = (): void => {};

const clipped: CSSProperties = { whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' };

// Fixed on purpose: the dot keeps these colours in either theme.
const DOT_COLORS: ReadonlyMap<string, string> = new Map([
  ['work', '#4C8DFF'],
  ['wait', '#F2B84B'],
  ['done', '#3FB950'],
  ['error', '#F4544E'],
  ['idle', '#5A6573'],
]);

function StateDot({ state }: { state: string }) {
  return <Ring title={state} size={10} color={DOT_COLORS.get(state) ?? DOT_COLORS.get('idle')!} />;
}

function surfaceOf(surfaces: PaneInputs['surfaces'], id: string): SurfaceView | undefined {
  return Object.hasOwn(surfaces, id) ? surfaces[id] : undefined;
}

// An icon that acts on mouse-down and keeps the press from the header and
// the frame, so that it starts no drag.
function HeaderIcon(props: {
  icon: typeof X;
  size: number;
  label: string;
  color: string;
  hoverColor?: string;
  onPress: () => void;
}) {
  const [hover, setHover] = useState(false);
  const Icon = props.icon;
  return (
    <Icon
      size={props.size}
      role="button"
      aria-label={props.label}
      onMouseDown={(e: MouseEvent) => {
        e.stopPropagation();
        props.onPress();
      }}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      style={{ flex: 'none', cursor: 'pointer', color: hover && props.hoverColor ? props.hoverColor : props.color }}
    />
  );
}

function ExitedButton(props: { icon: typeof X; caption: string; primary?: boolean; onClick: () => void }) {
  const Icon = props.icon;
  return (
    <button
      type="button"
      onClick={props.onClick}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: '6px',
        padding: '6px 14px',
        border: `1px solid ${tokens.borderStrong}`,
        borderRadius: '7px',
        fontSize: '12px',
        background: props.primary ? tokens.bgElevated : 'transparent',
        color: props.primary ? tokens.textPrimary : tokens.textSecondary,
      }}
    >
      <Icon size={13} />
      {props.caption}
    </button>
  );
}

export interface PaneFrameProps extends PaneInputs {
  id: string;
}

export function PaneFrame(props: PaneFrameProps) {
  const { id, workspaceId } = props;
  const isZoomed = props.zoomed === id;
  const exited = props.running.get(id) === false;
  const unzoom = (): void => void client.set_zoom(workspaceId, null).catch(ignore);
  const close = (): void => void client.close_surface(id).catch(ignore);

  const frame: CSSProperties = {
    position: 'relative',
    display: 'flex',
    flexDirection: 'column',
    flex: '1 1 0',
    alignSelf: 'stretch',
    minWidth: 0,
    minHeight: 0,
    boxSizing: 'border-box',
    background: tokens.bgPanel,
    borderRadius: '8px',
    border: `2px solid ${props.focusedId === id ? tokens.accent : tokens.borderSubtle}`,
    overflow: 'hidden',
  };

  const overlay = props.drop !== null && props.drop.id === id ? <DropOverlay edge={props.drop.edge} /> : null;

  if (exited) {
    return (
      <div data-surface-id={id} style={frame} onMouseDown={() => props.onFocus(id)}>
        <div
          style={{
            flex: '1 1 auto',
            display: 'flex',
            flexDirection: 'column',
            alignItems: 'center',
            justifyContent: 'center',
            gap: '10px',
            color: tokens.textSecondary,
          }}
        >
          <div style={{ fontFamily: fonts.mono, fontSize: '13px' }}>Process exited</div>
          <div style={{ display: 'flex', flexWrap: 'wrap', justifyContent: 'center', gap: '8px', padding: '0 8px' }}>
            <ExitedButton
              icon={RotateCw}
              caption="Restart"
              primary
              onClick={() => void client.restart_surface(id).catch(ignore)}
            />
            <ExitedButton icon={X} caption="Close" onClick={close} />
            {isZoomed && <ExitedButton icon={Minimize2} caption="Exit zoom" onClick={unzoom} />}
          </div>
        </div>
        {overlay}
      </div>
    );
  }

  const state: SurfaceState | string = props.states.get(id) ?? 'idle';
  const spec = surfaceOf(props.surfaces, id)?.spec;
  const label = typeof spec?.agent_label === 'string' ? spec.agent_label : 'shell';
  const cwd = typeof spec?.cwd === 'string' ? spec.cwd : '';

  return (
    <div data-surface-id={id} style={frame} onMouseDown={() => props.onFocus(id)}>
      <div
        title="Drag to move this panel"
        onMouseDown={(e) => {
          props.onFocus(id);
          props.onStartPanelDrag(id, e);
        }}
        style={{
          display: 'flex',
          alignItems: 'center',
          flex: 'none',
          height: '30px',
          padding: '0 10px',
          gap: '8px',
          background: tokens.bgElevated,
          borderBottom: `1px solid ${tokens.borderSubtle}`,
          cursor: 'grab',
        }}
      >
        {/* The title gives way first (the folder before the label), then
            the badge: zoom and close stay whole at every pane width. */}
        <div
          style={{ display: 'flex', alignItems: 'center', gap: '8px', flex: '1 1 0', minWidth: 0, overflow: 'hidden' }}
        >
          <GripVertical size={13} style={{ flex: 'none', color: tokens.textMuted }} />
          <StateDot state={state} />
          <span
            style={{
              flex: '0 1 auto',
              minWidth: 0,
              fontFamily: fonts.mono,
              fontSize: '12px',
              fontWeight: 600,
              color: tokens.textPrimary,
              ...clipped,
            }}
          >
            {label}
          </span>
          {cwd !== '' && (
            <span
              style={{
                flex: '0 1000 auto',
                minWidth: 0,
                fontFamily: fonts.mono,
                fontSize: '11px',
                color: tokens.textMuted,
                ...clipped,
              }}
            >
              {shortFolder(cwd)}
            </span>
          )}
        </div>
        <span
          data-pane-badge=""
          style={{
            // Black in either theme: the state colour is the dark palette's.
            ...surfaceVars('dark'),
            flex: '0 1 auto',
            minWidth: 0,
            height: '16px',
            lineHeight: '16px',
            padding: '0 7px',
            borderRadius: '8px',
            background: '#000',
            fontFamily: fonts.mono,
            fontSize: '10px',
            fontWeight: 600,
            color: stateColor(state) ?? tokens.stIdle,
            ...clipped,
          }}
        >
          {state}
        </span>
        {isZoomed ? (
          <HeaderIcon icon={Minimize2} size={13} label="Unzoom" color={tokens.textSecondary} onPress={unzoom} />
        ) : (
          <HeaderIcon
            icon={Maximize2}
            size={13}
            label="Zoom"
            color={tokens.textMuted}
            onPress={() => {
              props.onFocus(id);
              void client.set_zoom(workspaceId, id).catch(ignore);
            }}
          />
        )}
        <HeaderIcon
          icon={X}
          size={14}
          label="Close panel"
          color={tokens.textMuted}
          hoverColor={tokens.stError}
          onPress={close}
        />
      </div>
      {/* Its own stacking context keeps the widget's layers below the
          overlay, the search bar and the split handles. */}
      <div style={{ position: 'relative', zIndex: 0, flex: '1 1 auto', minHeight: 0 }}>
        <TerminalPane key={id} surfaceId={id} font={props.font ?? undefined} palette={props.palette ?? undefined} />
      </div>
      {props.searchSurfaceId === id && (
        <SearchBar surfaceId={id} reopenNonce={props.searchNonce} onClose={props.onCloseSearch} />
      )}
      {overlay}
    </div>
  );
}
