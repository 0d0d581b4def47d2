// The list of agent event records, newest first, with its filters. The list
// and every command behind it belong to the root; only the filter lives here.

import { Check, CheckCheck, Hourglass, MessageSquare, Power, Send, Trash2, X } from 'lucide-preact';
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { countUnread } from '../app/state';
import type { EventRecord } from '../client/types';
import { fonts, tokens } from '../theme';
import { Dot } from '../widgets/Dot';
import { IconAction } from '../widgets/IconButton';
import { pressedLook } from '../widgets/looks';
import { ageText, eventFilters, filterEvents, kindLook, recordTitle, type EventFilter, type KindIcon } from './rules';

export interface EventCenterProps {
  events: EventRecord[];
  onMarkAllRead: () => void;
  onClear: () => void;
  onSelect: (surfaceId: string, id: number) => void;
}

const ICONS: Record<KindIcon, typeof Check> = { check: Check, hourglass: Hourglass, cross: X, power: Power };

export function EventCenter({ events, onMarkAllRead, onClear, onSelect }: EventCenterProps) {
  const [filter, setFilter] = useState<EventFilter>('all');
  const unread = countUnread(events);
  const shown = filterEvents(events, filter);
  const now = Date.now();

  const tile = (name: string, Icon: typeof Send): JSX.Element => (
    <div
      style={{
        flex: '1 1 0',
        minWidth: 0,
        height: '30px',
        padding: '0 10px',
        borderRadius: '7px',
        background: tokens.bgPanel,
        display: 'flex',
        alignItems: 'center',
        gap: '7px',
        boxSizing: 'border-box',
      }}
    >
      <Icon size={13} color={tokens.textMuted} style={{ flex: 'none' }} />
      <span style={{ flex: '1 1 auto', fontFamily: fonts.ui, fontSize: '12px', color: tokens.textSecondary }}>
        {name}
      </span>
      <Dot size={6} color={tokens.textMuted} />
    </div>
  );

  return (
    <div
      data-event-center=""
      style={{
        width: '300px',
        flex: 'none',
        height: '100%',
        padding: '14px',
        boxSizing: 'border-box',
        background: tokens.bgSidebar,
        borderLeft: `1px solid ${tokens.borderSubtle}`,
        display: 'flex',
        flexDirection: 'column',
        minHeight: 0,
      }}
    >
      <div style={{ display: 'flex', alignItems: 'center', marginBottom: '12px', flex: 'none' }}>
        <span
          style={{
            flex: '1 1 auto',
            fontFamily: fonts.ui,
            fontSize: '13px',
            fontWeight: 700,
            color: tokens.textPrimary,
          }}
        >
          Event Center
        </span>
        <IconAction disabled={unread === 0} label="Mark all read" title="Mark all read" onAct={onMarkAllRead}>
          <CheckCheck size={15} color={tokens.accent} />
        </IconAction>
        <span style={{ width: '10px' }} />
        <IconAction disabled={events.length === 0} label="Clear all" title="Clear all events" onAct={onClear}>
          <Trash2 size={14} color={tokens.stError} />
        </IconAction>
      </div>

      <div style={{ display: 'flex', gap: '6px', marginBottom: '12px', flex: 'none' }}>
        {eventFilters.map((f) => {
          const on = f.id === filter;
          return (
            <button
              key={f.id}
              type="button"
              data-filter={f.id}
              aria-pressed={on}
              onClick={() => setFilter(f.id)}
              style={{
                height: '22px',
                padding: '0 9px',
                borderRadius: '11px',
                fontFamily: fonts.ui,
                fontSize: '11px',
                fontWeight: on ? 600 : 400,
                ...pressedLook(on, tokens.textMuted),
              }}
            >
              {f.label}
            </button>
          );
        })}
      </div>

      <div
        data-event-list=""
        style={{
          flex: '1 1 auto',
          minHeight: 0,
          overflowY: 'auto',
          display: 'flex',
          flexDirection: 'column',
          gap: '8px',
        }}
      >
        {shown.length === 0 ? (
          <div style={{ fontSize: '12px', color: tokens.textMuted, fontFamily: fonts.ui }}>No events yet.</div>
        ) : (
          shown.map((r) => {
            const look = kindLook(r.kind);
            const Icon = look.icon ? ICONS[look.icon] : null;
            return (
              <div
                key={r.id}
                data-event-id={String(r.id)}
                data-read={r.read ? 'true' : 'false'}
                onClick={() => onSelect(r.surface_id, r.id)}
                style={{
                  padding: '10px',
                  borderRadius: '8px',
                  border: `1px solid ${tokens.borderSubtle}`,
                  cursor: 'pointer',
                  display: 'flex',
                  alignItems: 'center',
                  gap: '9px',
                  opacity: r.read ? 0.55 : 1,
                  flex: 'none',
                }}
              >
                {Icon && <Icon size={13} color={look.color} style={{ flex: 'none' }} />}
                <div style={{ flex: '1 1 auto', minWidth: 0 }}>
                  <div
                    style={{
                      fontFamily: fonts.mono,
                      fontSize: '11px',
                      color: tokens.textSecondary,
                      whiteSpace: 'nowrap',
                      overflow: 'hidden',
                      textOverflow: 'ellipsis',
                    }}
                  >
                    {recordTitle(r)}
                  </div>
                  <div style={{ fontFamily: fonts.ui, fontSize: '12px', color: tokens.textPrimary }}>
                    {String(r.kind)} <span style={{ color: tokens.textMuted }}>{ageText(r.ts, now)}</span>
                  </div>
                </div>
                {!r.read && <Dot data-event-unread="" color={tokens.accent} />}
              </div>
            );
          })
        )}
      </div>

      <div
        style={{
          flex: 'none',
          borderTop: `1px solid ${tokens.borderSubtle}`,
          marginTop: '10px',
          paddingTop: '10px',
          display: 'flex',
          flexDirection: 'column',
          gap: '8px',
        }}
      >
        <span
          style={{
            fontFamily: fonts.ui,
            fontSize: '10px',
            fontWeight: 700,
            letterSpacing: '0.5px',
            color: tokens.textMuted,
          }}
        >
          EXTERNAL NOTIFY
        </span>
        <div style={{ display: 'flex', gap: '8px' }}>
          {tile('Telegram', Send)}
          {tile('MAX', MessageSquare)}
        </div>
      </div>
    </div>
  );
}
