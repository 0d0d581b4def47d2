// The frame every modal dialog shares: a backdrop over the whole window that
// centres the panel. A press on the backdrop itself and Escape cancel; Enter
// confirms, except on a drop-down, where it keeps its own meaning. Presses
// and keys inside the panel go no further, so window-wide shortcuts stay
// quiet.

import type { CSSProperties } from 'preact';
import type { ComponentChildren, Ref } from 'preact';
import { fonts, tokens } from '../theme';

export const MODAL_Z = 2000;

/** The look of a panel in the page's theme. */
export const panelLook: CSSProperties = {
  boxSizing: 'border-box',
  background: tokens.bgApp,
  border: `1px solid ${tokens.borderStrong}`,
  borderRadius: '14px',
  padding: '24px',
  color: tokens.textPrimary,
  fontFamily: fonts.ui,
};

export interface ModalProps {
  onCancel: () => void;
  /** What Enter does; left out, Enter does nothing here. */
  onConfirm?: () => void;
  panelStyle: CSSProperties;
  panelRef?: Ref<HTMLDivElement>;
  panelTabIndex?: number;
  label: string;
  children: ComponentChildren;
}

export function Modal({ onCancel, onConfirm, panelStyle, panelRef, panelTabIndex, label, children }: ModalProps) {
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
          if (e.key === 'Escape') {
            e.preventDefault();
            onCancel();
          } else if (e.key === 'Enter' && onConfirm && !(e.target instanceof HTMLSelectElement)) {
            e.preventDefault();
            onConfirm();
          }
        }}
        // A panel larger than a small window scrolls inside it.
        style={{
          outline: 'none',
          maxWidth: 'calc(100vw - 24px)',
          maxHeight: 'calc(100vh - 24px)',
          overflowY: 'auto',
          ...panelStyle,
        }}
      >
        {children}
      </div>
    </div>
  );
}
