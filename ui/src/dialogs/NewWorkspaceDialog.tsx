// Opens a project folder as a workspace and fills it with a preset, one
// shell, agent or typed command line per pane. Its colours are fixed.

import type { CSSProperties } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import * as client from '../client';
import { surfaceVars } from '../theme';
import { Modal } from './Modal';
import { PresetPicker } from '../workspace/PresetBar';
import { presetSlotCount } from '../workspace/presets';
import { agentCandidates, buildSlots, customChoice, failureText, slotOptions } from './slots';

export interface NewWorkspaceDialogProps {
  onDone: (workspaceId: string) => void;
  onCancel: () => void;
}

const label: CSSProperties = { fontSize: '12px', color: '#8B97A6' };
const field: CSSProperties = {
  width: '100%',
  boxSizing: 'border-box',
  padding: '8px',
  background: '#0A0D12',
  color: '#E6EDF3',
  border: '1px solid #323C49',
  borderRadius: '8px',
};

export function NewWorkspaceDialog({ onDone, onCancel }: NewWorkspaceDialogProps) {
  const [folder, setFolder] = useState('.');
  const [presetId, setPresetId] = useState('2x2');
  const [choices, setChoices] = useState<string[]>([]);
  const [customLines, setCustomLines] = useState<string[]>([]);
  const [available, setAvailable] = useState<string[]>([]);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const folderRef = useRef<HTMLInputElement>(null);

  // Read by submit, which may run before a re-render has caught up.
  const now = useRef({ folder, presetId, choices, customLines, submitting });
  now.current = { folder, presetId, choices, customLines, submitting };
  const done = useRef({ onDone });
  done.current = { onDone };

  useLayoutEffect(() => {
    folderRef.current?.focus();
    folderRef.current?.select();
  }, []);

  useEffect(() => {
    let live = true;
    client.which_agents([...agentCandidates]).then(
      (list) => {
        if (live && Array.isArray(list)) setAvailable(list.filter((x) => typeof x === 'string'));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const submit = async (): Promise<void> => {
    if (now.current.submitting) return;
    now.current.submitting = true;
    setSubmitting(true);
    setError(null);
    try {
      const id = await client.open(now.current.folder);
      const s = now.current;
      const slots = buildSlots(s.choices, s.customLines, presetSlotCount(s.presetId));
      await client.apply_preset(id, s.presetId, slots);
      done.current.onDone(id);
    } catch (e) {
      now.current.submitting = false;
      setSubmitting(false);
      setError(failureText(e));
    }
  };

  const setAt = (list: string[], i: number, v: string): string[] => {
    // Positions past the end stay holes, which read as "no entry".
    const next = list.slice();
    next[i] = v;
    return next;
  };

  const options = slotOptions(available);
  const count = presetSlotCount(presetId);

  return (
    <Modal
      label="New workspace"
      onCancel={onCancel}
      onConfirm={() => void submit()}
      panelStyle={{
        // The panel is dark in either theme; the picker's themed text follows it.
        ...surfaceVars('dark'),
        width: '480px',
        boxSizing: 'border-box',
        background: '#0E1116',
        border: '1px solid #323C49',
        borderRadius: '14px',
        padding: '24px',
        color: '#E6EDF3',
      }}
    >
      <div style={{ fontWeight: 700, fontSize: '16px', marginBottom: '16px' }}>New workspace</div>
      <div style={label}>Project folder</div>
      <input
        ref={folderRef}
        type="text"
        data-field="folder"
        value={folder}
        onInput={(e) => setFolder((e.currentTarget as HTMLInputElement).value)}
        style={{ ...field, margin: '6px 0 16px' }}
      />
      <div style={label}>Layout</div>
      <div style={{ margin: '8px 0 16px' }}>
        <PresetPicker selected={presetId} onSelect={setPresetId} />
      </div>
      <div style={label}>Agents</div>
      <div style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: '8px', margin: '8px 0 20px' }}>
        {Array.from({ length: count }, (_, i) => {
          const choice = choices[i] ?? 'shell';
          return (
            <div key={i} style={{ display: 'flex', flexDirection: 'column', gap: '6px' }}>
              <select
                data-slot={String(i)}
                value={choice}
                onChange={(e) => setChoices((c) => setAt(c, i, (e.currentTarget as HTMLSelectElement).value))}
                style={{
                  padding: '8px',
                  background: '#1A2029',
                  color: '#E6EDF3',
                  border: '1px solid #323C49',
                  borderRadius: '6px',
                }}
              >
                {options.map((o) => (
                  <option key={o} value={o}>
                    {o}
                  </option>
                ))}
              </select>
              {choice === customChoice && (
                <input
                  type="text"
                  data-custom={String(i)}
                  placeholder="e.g. npm run dev"
                  value={customLines[i] ?? ''}
                  onInput={(e) => setCustomLines((c) => setAt(c, i, (e.currentTarget as HTMLInputElement).value))}
                  style={{
                    padding: '8px',
                    background: '#0A0D12',
                    color: '#E6EDF3',
                    border: '1px solid #4C8DFF',
                    borderRadius: '6px',
                    fontFamily: 'monospace',
                    fontSize: '12px',
                  }}
                />
              )}
            </div>
          );
        })}
      </div>
      {error !== null && (
        <div
          data-error=""
          style={{
            margin: '0 0 14px',
            padding: '8px 10px',
            background: '#3A1418',
            border: '1px solid #6B2230',
            borderRadius: '8px',
            fontSize: '12px',
            color: '#FF9AA6',
          }}
        >
          {error}
        </div>
      )}
      <div style={{ display: 'flex', justifyContent: 'flex-end', gap: '10px' }}>
        <button type="button" onClick={onCancel} style={{ padding: '8px 16px' }}>
          Cancel
        </button>
        <button
          type="button"
          disabled={submitting}
          onClick={() => void submit()}
          style={{
            padding: '8px 16px',
            background: '#4C8DFF',
            color: '#0A0D12',
            border: 'none',
            borderRadius: '8px',
            fontWeight: 700,
            opacity: submitting ? 0.6 : 1,
          }}
        >
          {submitting ? 'Creating…' : 'Create workspace'}
        </button>
      </div>
    </Modal>
  );
}
