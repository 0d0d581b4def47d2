// Asks before a workspace is closed, warning how many of its terminals run.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { fonts, surfaceVars, tokens } from '../theme';
import { Modal } from './Modal';
import { activeTerminalsWarning } from './slots';

export interface DeleteWorkspaceDialogProps {
  name: string;
  activeCount: number;
  onConfirm: () => void;
  onCancel: () => void;
}

export function DeleteWorkspaceDialog({ name, activeCount, onConfirm, onCancel }: DeleteWorkspaceDialogProps) {
  const deleteRef = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => deleteRef.current?.focus(), []);
  const warning = activeTerminalsWarning(activeCount);
  return (
    <Modal
      label="Delete workspace"
      onCancel={onCancel}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          onCancel();
        } else if (e.key === 'Enter') {
          e.preventDefault();
          onConfirm();
        }
      }}
      panelStyle={{
        width: '420px',
        boxSizing: 'border-box',
        background: tokens.bgApp,
        border: `1px solid ${tokens.borderStrong}`,
        borderRadius: '14px',
        padding: '24px',
        color: tokens.textPrimary,
        fontFamily: fonts.ui,
      }}
    >
      <div style={{ fontWeight: 700, fontSize: '16px', marginBottom: '12px' }}>Delete workspace</div>
      <div data-message="" style={{ fontSize: '13px', color: tokens.textSecondary, lineHeight: 1.5 }}>
        {'Delete '}
        <span style={{ color: tokens.textPrimary, fontWeight: 600 }}>{name}</span>
        {'? This removes the workspace and its layout.'}
      </div>
      {warning !== null && (
        <div
          data-warning=""
          style={{
            // A dark red box in either theme: its text takes the dark palette's red.
            ...surfaceVars('dark'),
            marginTop: '12px',
            padding: '8px 10px',
            borderRadius: '8px',
            background: '#2A1414',
            border: `1px solid ${tokens.stError}`,
            color: tokens.stError,
            fontSize: '12px',
            fontWeight: 600,
          }}
        >
          {warning}
        </div>
      )}
      <div style={{ display: 'flex', justifyContent: 'flex-end', gap: '8px', marginTop: '20px' }}>
        <button
          type="button"
          onClick={onCancel}
          style={{
            padding: '7px 14px',
            background: tokens.bgElevated,
            color: tokens.textPrimary,
            border: `1px solid ${tokens.borderStrong}`,
            borderRadius: '7px',
            fontSize: '13px',
          }}
        >
          Cancel
        </button>
        <button
          ref={deleteRef}
          type="button"
          onClick={onConfirm}
          style={{
            padding: '7px 14px',
            background: tokens.stError,
            color: '#fff',
            border: 'none',
            borderRadius: '7px',
            fontSize: '13px',
            fontWeight: 600,
          }}
        >
          Delete
        </button>
      </div>
    </Modal>
  );
}
