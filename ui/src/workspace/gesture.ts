// A mouse gesture that follows the pointer over the whole window from the
// press to the release. A release the page never sees (the window lost focus,
// or a move arrives with no button held) ends the gesture as "lost"; each
// gesture decides what a lost release means for it.

export type GestureEnd = 'release' | 'lost';

export interface GestureHandlers {
  move(e: MouseEvent): void;
  end(how: GestureEnd): void;
}

/** Starts following the mouse; the returned function stops without calling `end`. */
export function followMouse(win: Window, handlers: GestureHandlers): () => void {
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
    if (e.buttons === 0) finish('lost');
    else handlers.move(e);
  };
  const onUp = (): void => finish('release');
  const onBlur = (): void => finish('lost');
  win.addEventListener('mousemove', onMove);
  win.addEventListener('mouseup', onUp);
  win.addEventListener('blur', onBlur);
  return stop;
}
