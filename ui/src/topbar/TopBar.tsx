// The header across the window: sidebar toggle, the active workspace's name
// and pane count, the update notice, the event-centre buttons with the unread
// badge, settings and two inert placeholders.

import type { CSSProperties } from 'preact';
import {
  Bell,
  ChevronDown,
  CloudDownload,
  Download,
  FolderGit2,
  PanelLeft,
  PanelRight,
  Search,
  Settings,
} from 'lucide-preact';
import { useState } from 'preact/hooks';
import * as client from '../client';
import type { UpdateInfo, WorkspaceView } from '../client/types';
import { fonts, tokens } from '../theme';
import { Badge } from '../widgets/Badge';
import { IconButton } from '../widgets/IconButton';
import { badgeText, paneCounter, updateLook, updateTooltip, updateVerdict } from './rules';

const ignore = (): void => {};

const KEYFRAMES = `@keyframes vornishBlink{0%,100%{opacity:1}50%{opacity:0.4}}
@keyframes vornishPulse{0%,100%{box-shadow:0 0 6px rgba(52,211,194,0.35)}50%{box-shadow:0 0 14px rgba(52,211,194,0.7)}}`;

export interface TopBarProps {
  active: WorkspaceView | null;
  sidebarOpen: boolean;
  onToggleSidebar: () => void;
  eventsOpen: boolean;
  onToggleEvents: () => void;
  onShowEvents: () => void;
  unread: number;
  onOpenSettings: () => void;
  update: UpdateInfo | null;
  updateChecking: boolean;
  onCheckUpdate: () => void;
}

export function TopBar(p: TopBarProps) {
  const badge = badgeText(p.unread);
  return (
    <div
      data-topbar=""
      style={{
        display: 'flex',
        alignItems: 'center',
        height: '40px',
        flex: 'none',
        padding: '0 14px',
        gap: '12px',
        background: tokens.bgApp,
        borderBottom: `1px solid ${tokens.borderSubtle}`,
        boxSizing: 'border-box',
      }}
    >
      <IconButton
        icon={<PanelLeft size={15} />}
        title="Toggle Sidebar"
        active={p.sidebarOpen}
        onClick={p.onToggleSidebar}
      />
      <div style={{ display: 'flex', alignItems: 'center', gap: '8px', minWidth: 0 }}>
        <FolderGit2 size={15} color={tokens.textSecondary} style={{ flex: 'none' }} />
        <span
          data-topbar-name=""
          style={{
            fontFamily: fonts.ui,
            fontSize: '13px',
            fontWeight: 600,
            color: tokens.textPrimary,
            whiteSpace: 'nowrap',
            overflow: 'hidden',
            textOverflow: 'ellipsis',
            minWidth: 0,
          }}
        >
          {p.active ? p.active.name : 'vornish'}
        </span>
        {p.active && (
          <>
            <span style={{ fontFamily: fonts.ui, fontSize: '13px', color: tokens.textMuted, flex: 'none' }}>/</span>
            <span
              data-topbar-panes=""
              style={{
                fontFamily: fonts.ui,
                fontSize: '13px',
                color: tokens.textSecondary,
                whiteSpace: 'nowrap',
                flex: 'none',
              }}
            >
              {paneCounter(p.active)}
            </span>
          </>
        )}
      </div>
      <div style={{ flex: '1 1 auto' }} />
      <style>{KEYFRAMES}</style>
      <div style={{ display: 'flex', alignItems: 'center', gap: '6px', flex: 'none' }}>
        <IconButton icon={<Search size={16} />} title="Search (mock)" />
        <UpdateButton update={p.update} checking={p.updateChecking} onCheck={p.onCheckUpdate} />
        <div style={{ position: 'relative', display: 'flex' }}>
          <IconButton
            icon={<Bell size={16} />}
            title="Open activity log"
            active={p.eventsOpen}
            onClick={p.onShowEvents}
          />
          {badge !== null && <Badge data-unread-badge="" text={badge} />}
        </div>
        <IconButton
          icon={<PanelRight size={15} />}
          title="Toggle Event Center"
          active={p.eventsOpen}
          onClick={p.onToggleEvents}
        />
        <IconButton icon={<Settings size={16} />} title="Settings" onClick={p.onOpenSettings} />
        <div style={{ width: '1px', height: '18px', margin: '0 2px', background: tokens.borderStrong }} />
        <button
          type="button"
          title="Account (mock)"
          style={{
            display: 'flex',
            alignItems: 'center',
            gap: '6px',
            height: '26px',
            padding: '0 4px',
            background: 'transparent',
            border: '1px solid transparent',
            borderRadius: '6px',
            color: tokens.textSecondary,
          }}
        >
          <span
            style={{
              width: '20px',
              height: '20px',
              borderRadius: '50%',
              background: tokens.accent,
              color: '#fff',
              fontFamily: fonts.ui,
              fontSize: '11px',
              fontWeight: 700,
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
            }}
          >
            V
          </span>
          <ChevronDown size={13} />
        </button>
      </div>
    </div>
  );
}

const LOOKS: Record<'offering' | 'open' | 'plain', CSSProperties> = {
  offering: {
    background: 'rgba(52,211,194,0.15)',
    border: `1px solid ${tokens.accent}`,
    color: tokens.accent,
    animation: 'vornishPulse 2s ease-in-out infinite',
  },
  open: { background: tokens.bgElevated, border: `1px solid ${tokens.borderSubtle}`, color: tokens.textSecondary },
  plain: { background: 'transparent', border: '1px solid transparent', color: tokens.textSecondary },
};

export interface UpdateButtonProps {
  update: UpdateInfo | null;
  checking: boolean;
  onCheck: () => void;
}

export function UpdateButton({ update, checking, onCheck }: UpdateButtonProps) {
  const [popoverOpen, setPopoverOpen] = useState(false);
  const verdict = updateVerdict(update);
  const row: CSSProperties = {
    display: 'flex',
    justifyContent: 'space-between',
    fontSize: '12px',
    color: tokens.textSecondary,
  };
  return (
    <div style={{ position: 'relative', display: 'flex' }}>
      <IconButton
        data-update-button=""
        title={updateTooltip(update)}
        look={LOOKS[updateLook(update, popoverOpen)]}
        onClick={() => setPopoverOpen((v) => !v)}
        icon={
          <CloudDownload
            size={15}
            style={checking ? { animation: 'vornishBlink 1s ease-in-out infinite' } : undefined}
          />
        }
      />
      {popoverOpen && (
        <>
          <div
            data-update-layer=""
            onClick={() => setPopoverOpen(false)}
            style={{ position: 'fixed', inset: '0', zIndex: 200 }}
          />
          <div
            data-update-popover=""
            style={{
              position: 'absolute',
              top: '32px',
              right: '0',
              zIndex: 201,
              width: '240px',
              boxSizing: 'border-box',
              background: tokens.bgPanel,
              border: `1px solid ${tokens.borderSubtle}`,
              borderRadius: '8px',
              padding: '12px',
              boxShadow: '0 8px 24px rgba(0,0,0,0.4)',
              fontFamily: fonts.ui,
              color: tokens.textPrimary,
            }}
          >
            <div style={{ fontSize: '13px', fontWeight: 600, marginBottom: '8px' }}>Обновление</div>
            <div style={row}>
              <span>Установлено</span>
              <span style={{ fontFamily: fonts.mono }}>{update ? update.current : '—'}</span>
            </div>
            <div style={{ ...row, marginTop: '2px' }}>
              <span>На сервере</span>
              <span style={{ fontFamily: fonts.mono }}>{update && update.latest !== '' ? update.latest : '—'}</span>
            </div>
            <div style={{ marginTop: '10px' }}>
              {verdict === 'download' && update ? (
                <button
                  type="button"
                  onClick={() => {
                    client.open_external(update.url).catch(ignore);
                    setPopoverOpen(false);
                  }}
                  style={{
                    width: '100%',
                    height: '30px',
                    borderRadius: '6px',
                    border: 'none',
                    background: tokens.accent,
                    color: tokens.bgApp,
                    fontFamily: fonts.ui,
                    fontSize: '13px',
                    fontWeight: 600,
                    display: 'flex',
                    alignItems: 'center',
                    justifyContent: 'center',
                    gap: '6px',
                    whiteSpace: 'pre',
                  }}
                >
                  <Download size={14} />
                  {` Скачать ${update.latest}`}
                </button>
              ) : verdict === 'latest' ? (
                <div style={{ fontSize: '12px', color: tokens.stDone }}>Установлена последняя версия</div>
              ) : (
                <div style={{ fontSize: '12px', color: tokens.textMuted }}>Не удалось проверить сервер</div>
              )}
            </div>
            <button
              type="button"
              disabled={checking}
              onClick={() => onCheck()}
              style={{
                width: '100%',
                height: '28px',
                marginTop: '8px',
                borderRadius: '6px',
                background: 'transparent',
                border: `1px solid ${tokens.borderStrong}`,
                color: tokens.textSecondary,
                fontFamily: fonts.ui,
                fontSize: '12px',
                cursor: checking ? 'default' : 'pointer',
              }}
            >
              {checking ? 'Проверяю…' : 'Проверить снова'}
            </button>
          </div>
        </>
      )}
    </div>
  );
}
