// Asks before a workspace is closed, warning how many of its terminals run.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { surfaceVars, tokens } from '../theme';
import { dangerLook, raisedLook } from '../widgets/looks';
import { Modal, panelLook } from './Modal';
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
      onConfirm={onConfirm}
      panelStyle={{ ...panelLook, width: '420px' }}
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
          style={{ ...raisedLook, padding: '7px 14px', borderRadius: '7px', fontSize: '13px' }}
        >
          Cancel
        </button>
        <button
          ref={deleteRef}
          type="button"
          onClick={onConfirm}
          style={{ ...dangerLook, padding: '7px 14px', borderRadius: '7px', fontSize: '13px' }}
        >
          Delete
        </button>
      </div>
    </Modal>
  );
}
