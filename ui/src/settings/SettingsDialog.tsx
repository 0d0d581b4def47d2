// The settings: terminal font and size, theme, accent, default shell and the
// daemon. Every change goes straight to the daemon; what shows is the record
// it sends back.

import { X } from 'lucide-preact';
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import * as client from '../client';
import type { ConfigChanges } from '../client';
import type { ConfigView, HealthReply } from '../client/types';
import { Modal, panelLook } from '../dialogs/Modal';
import { ACCENT_INK, accents, tokens } from '../theme';
import { IconButton } from '../widgets/IconButton';
import { DaemonSection } from './DaemonSection';
import { FontPicker } from './FontPicker';
import { capitalise } from './rules';

export interface SettingsDialogProps {
  config: ConfigView;
  health: HealthReply | null;
  onClose: () => void;
  onReload: () => void;
}

const ignore = (): void => {};
const send = (changes: ConfigChanges): void => {
  client.set_config(changes).catch(ignore);
};

// Keys that change a range input from the keyboard; their release sends.
const SLIDER_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);

function Section({ label, below, children }: { label: string; below: string; children: ComponentChildren }) {
  return (
    <div style={{ marginBottom: below }}>
      <div style={{ fontSize: '12px', color: tokens.textSecondary, marginBottom: '6px' }}>{label}</div>
      {children}
    </div>
  );
}

export function SettingsDialog({ config, health, onClose, onReload }: SettingsDialogProps) {
  const [size, setSize] = useState(() => Math.round(config.font_size));
  const [shell, setShell] = useState(config.default_shell);
  const panel = useRef<HTMLDivElement>(null);
  const sizeNow = useRef(size);
  sizeNow.current = size;

  // A record that brings a new value replaces what the user had there.
  useEffect(() => setSize(Math.round(config.font_size)), [config.font_size]);
  useEffect(() => setShell(config.default_shell), [config.default_shell]);
  useLayoutEffect(() => panel.current?.focus(), []);

  const sendSize = (): void => send({ font_size: sizeNow.current });

  const themeButton = (t: 'dark' | 'light'): JSX.Element => {
    const on = config.theme === t;
    return (
      <button
        key={t}
        type="button"
        data-theme-button={t}
        aria-pressed={on}
        onClick={() => send({ theme: t })}
        style={{
          flex: '1 1 0',
          fontSize: '13px',
          padding: '8px 0',
          borderRadius: '8px',
          border: `1px solid ${tokens.borderStrong}`,
          background: on ? tokens.accent : tokens.bgElevated,
          color: on ? ACCENT_INK : tokens.textPrimary,
        }}
      >
        {capitalise(t)}
      </button>
    );
  };

  return (
    <Modal
      label="Settings"
      onCancel={onClose}
      panelRef={panel}
      panelTabIndex={-1}
      panelStyle={{ ...panelLook, width: '520px', maxHeight: '80vh', overflowY: 'auto' }}
    >
      <div style={{ display: 'flex', alignItems: 'center', marginBottom: '16px' }}>
        <span style={{ flex: '1 1 auto', fontSize: '16px', fontWeight: 700 }}>Settings</span>
        <IconButton
          icon={<X size={16} />}
          label="Close"
          title="Close (Esc)"
          look={{ background: 'transparent', border: 'none', color: tokens.textMuted }}
          onClick={onClose}
        />
      </div>

      <Section label="Terminal font" below="10px">
        <FontPicker value={config.font_family} onPick={(family) => send({ font_family: family })} />
      </Section>

      <div style={{ display: 'flex', alignItems: 'center', gap: '10px', marginBottom: '18px' }}>
        <span data-size-text="" style={{ fontSize: '12px', color: tokens.textSecondary, whiteSpace: 'pre' }}>
          {`Size ${size}`}
        </span>
        <input
          type="range"
          data-size-slider=""
          min={10}
          max={20}
          step={1}
          value={size}
          onInput={(e) => setSize(Number((e.currentTarget as HTMLInputElement).value))}
          onPointerUp={sendSize}
          onKeyUp={(e) => {
            if (SLIDER_KEYS.has(e.key)) sendSize();
          }}
          style={{ flex: '1 1 auto' }}
        />
      </div>

      <Section label="Theme" below="12px">
        <div style={{ display: 'flex', gap: '8px' }}>
          {themeButton('dark')}
          {themeButton('light')}
        </div>
      </Section>

      <Section label="Accent" below="18px">
        <div style={{ display: 'flex', gap: '10px' }}>
          {accents.map(([name, colour]) => (
            <button
              key={name}
              type="button"
              aria-label={name}
              aria-pressed={config.accent === name}
              onClick={() => send({ accent: name })}
              style={{
                width: '26px',
                height: '26px',
                padding: 0,
                borderRadius: '50%',
                background: colour,
                border: 'none',
                boxShadow: `0 0 0 2px ${config.accent === name ? tokens.textPrimary : 'transparent'}`,
              }}
            />
          ))}
        </div>
      </Section>

      <Section label="Default shell (empty = auto)" below="18px">
        <input
          type="text"
          data-shell-field=""
          value={shell}
          onInput={(e) => setShell((e.currentTarget as HTMLInputElement).value)}
          onBlur={(e) => send({ default_shell: (e.currentTarget as HTMLInputElement).value })}
          style={{
            width: '100%',
            boxSizing: 'border-box',
            padding: '8px',
            background: tokens.bgPanel,
            color: tokens.textPrimary,
            border: `1px solid ${tokens.borderStrong}`,
            borderRadius: '8px',
          }}
        />
      </Section>

      <DaemonSection health={health} onReload={onReload} />
    </Modal>
  );
}
