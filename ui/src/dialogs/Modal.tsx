// The frame every modal dialog shares: a backdrop over the whole window that
// centres the panel. A press on the backdrop itself cancels; presses and keys
// inside the panel go no further, so window-wide shortcuts stay quiet.

import type { CSSProperties } from 'preact';
import type { ComponentChildren, JSX, Ref } from 'preact';

export const MODAL_Z = 2000;

export interface ModalProps {
  onCancel: () => void;
  onKeyDown?: (e: KeyboardEvent) => void;
  panelStyle: CSSProperties;
  panelRef?: Ref<HTMLDivElement>;
  panelTabIndex?: number;
  label: string;
  children: ComponentChildren;
}

export function Modal({ onCancel, onKeyDown, panelStyle, panelRef, panelTabIndex, label, children }: ModalProps) {
  return (
    <div
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
      style={{
        position: 'fixed',
        inset: '0',
        zIndex: MODAL_Z,
        background: '#000A',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
      }}
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={panelTabIndex}
        onMouseDown={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          e.stopPropagation();
          onKeyDown?.(e);
        }}
        // A panel larger than a small window scrolls inside it.
        style={{ outline: 'none', maxWidth: 'calc(100vw - 24px)', maxHeight: 'calc(100vh - 24px)', overflowY: 'auto', ...panelStyle }}
      >
        {children}
      </div>
    </div>
  );
}
