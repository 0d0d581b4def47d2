// A mouse gesture that follows the pointer over the whole window from the
// press to the release. A release the page never sees (the window lost focus,
// or a move arrives without the buttons that hold the gesture) ends the
// gesture as "lost"; each gesture decides what a lost release means for it.

export type GestureEnd = 'release' | 'lost';

export interface GestureHandlers {
  move(e: MouseEvent): void;
  end(how: GestureEnd): void;
}

/** Any button held keeps the gesture going. */
export const ANY_BUTTON = ~0;
/** Only the primary button keeps the gesture going. */
export const PRIMARY_BUTTON = 1;

/**
 * Starts following the mouse; the returned function stops without calling
 * `end`. `held` is the mask of `MouseEvent.buttons` that keeps the gesture
 * going: a move with none of them held is a lost release.
 */
export function followMouse(win: Window, handlers: GestureHandlers, held = ANY_BUTTON): () => void {
  let live = true;
  const stop = (): void => {
    if (!live) return;
    live = false;
    win.removeEventListener('mousemove', onMove);
    win.removeEventListener('mouseup', onUp);
    win.removeEventListener('blur', onBlur);
  };
  const finish = (how: GestureEnd): void => {
    if (!live) return;
    stop();
    handlers.end(how);
  };
  const onMove = (e: MouseEvent): void => {
    if ((e.buttons & held) === 0) finish('lost');
    else handlers.move(e);
  };
  const onUp = (): void => finish('release');
  const onBlur = (): void => finish('lost');
  win.addEventListener('mousemove', onMove);
  win.addEventListener('mouseup', onUp);
  win.addEventListener('blur', onBlur);
  return stop;
}
