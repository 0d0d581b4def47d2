// The daemon's version, process id and uptime, and its restart.

import { useEffect, useRef, useState } from 'preact/hooks';
import * as client from '../client';
import type { HealthReply } from '../client/types';
import { fonts, tokens } from '../theme';
import { dangerLook, raisedLook } from '../widgets/looks';
import { healthLine, uptimeText } from './rules';

export const UPTIME_TICK_MS = 1000;
const ignore = (): void => {};

export function DaemonSection({ health, onReload }: { health: HealthReply | null; onReload: () => void }) {
  const [confirming, setConfirming] = useState(false);
  const [, setTick] = useState(0);
  const restartButton = useRef<HTMLButtonElement>(null);
  // The confirmation's buttons go away with it; keep the focus in the dialog
  // so that Escape still closes it.
  const hideConfirmation = (): void => {
    restartButton.current?.focus();
    setConfirming(false);
  };

  useEffect(() => {
    const timer = setInterval(() => setTick((t) => t + 1), UPTIME_TICK_MS);
    return () => clearInterval(timer);
  }, []);

  const restart = (): void => {
    hideConfirmation();
    // Goes on after the dialog has closed; the reload always follows.
    client
      .restartDaemon()
      .catch(ignore)
      .then(() => onReload())
      .catch(ignore);
  };

  const small = {
    padding: '5px 12px',
    borderRadius: '6px',
    fontSize: '12px',
  };

  return (
    <div
      data-daemon-section=""
      style={{ borderTop: `1px solid ${tokens.borderSubtle}`, marginTop: '8px', paddingTop: '16px' }}
    >
      <div style={{ fontSize: '12px', color: tokens.textSecondary, marginBottom: '8px' }}>Daemon</div>
      <div
        data-daemon-facts=""
        style={{ fontFamily: fonts.mono, fontSize: '12px', color: tokens.textSecondary, lineHeight: 1.7 }}
      >
        {health ? (
          <>
            <div>{healthLine(health)}</div>
            <div>{`uptime ${uptimeText(health.started_at_ms)}`}</div>
          </>
        ) : (
          <div>offline</div>
        )}
      </div>
      <button
        ref={restartButton}
        type="button"
        onClick={() => setConfirming(true)}
        style={{ ...raisedLook, marginTop: '12px', padding: '7px 14px', borderRadius: '7px', fontSize: '13px' }}
      >
        Restart
      </button>
      {confirming && (
        <div
          data-restart-confirm=""
          style={{
            marginTop: '10px',
            padding: '10px',
            borderRadius: '8px',
            background: tokens.bgPanel,
            border: `1px solid ${tokens.borderStrong}`,
            display: 'flex',
            alignItems: 'center',
            gap: '8px',
          }}
        >
          <span style={{ flex: '1 1 auto', fontSize: '12px', color: tokens.textSecondary }}>
            Restart the daemon? Running sessions end and respawn; panels re-attach automatically.
          </span>
          <button type="button" onClick={hideConfirmation} style={{ ...small, ...raisedLook }}>
            Cancel
          </button>
          <button type="button" data-restart-go="" onClick={restart} style={{ ...small, ...dangerLook }}>
            Restart
          </button>
        </div>
      )}
    </div>
  );
}
