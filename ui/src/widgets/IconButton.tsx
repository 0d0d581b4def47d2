// Buttons that are an icon: the framed 26 px button of the top bar and the
// dialogs, and the bare icon that acts on its own inside a row or a header.

import type { ButtonHTMLAttributes, ComponentChildren, CSSProperties, HTMLAttributes } from 'preact';
import { tokens } from '../theme';

type SpanAttributes = Omit<HTMLAttributes<HTMLSpanElement>, 'onClick' | 'style' | 'title'>;
type ButtonAttributes = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'onClick' | 'style' | 'title' | 'icon'>;

/** The look of an icon button: lit while its panel or popover is open. */
export const iconButtonLook = (active: boolean): CSSProperties => ({
  background: active ? tokens.bgElevated : 'transparent',
  border: `1px solid ${active ? tokens.borderSubtle : 'transparent'}`,
  color: active ? tokens.textPrimary : tokens.textSecondary,
});

export interface IconButtonProps extends ButtonAttributes {
  icon: ComponentChildren;
  title: string;
  /** The accessible name; the title when left out. */
  label?: string;
  active?: boolean;
  /** Colours and border in place of the lit or plain look. */
  look?: CSSProperties;
  onClick?: () => void;
}

export function IconButton({ icon, title, label = title, active = false, look, onClick, ...attrs }: IconButtonProps) {
  return (
    <button
      {...attrs}
      type="button"
      title={title}
      aria-label={label}
      onClick={() => onClick?.()}
      style={{
        width: '26px',
        height: '26px',
        padding: 0,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        borderRadius: '6px',
        flex: 'none',
        ...(look ?? iconButtonLook(active)),
      }}
    >
      {icon}
    </button>
  );
}

export interface IconActionProps extends SpanAttributes {
  label: string;
  title?: string;
  /** Dimmed and inert while true; left out, the action has no disabled state. */
  disabled?: boolean;
  onAct: () => void;
  children: ComponentChildren;
}

/**
 * An icon that is a button of its own inside something clickable: its press
 * and its click never reach what holds it, so a row neither selects nor
 * starts a drag.
 */
export function IconAction({ label, title, disabled, onAct, children, ...attrs }: IconActionProps) {
  const off = disabled === true;
  return (
    <span
      {...attrs}
      role="button"
      aria-label={label}
      aria-disabled={disabled}
      title={title}
      onMouseDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        if (!off) onAct();
      }}
      style={{ display: 'flex', flex: 'none', opacity: off ? 0.4 : 1, cursor: off ? 'default' : 'pointer' }}
    >
      {children}
    </span>
  );
}
