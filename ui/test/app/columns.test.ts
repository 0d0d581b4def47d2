// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { type ColumnFlags, placeColumns, toggleColumn } from '../../src/app/columns';

const flags = (sidebarOpen: boolean, eventsOpen: boolean, front: ColumnFlags['front'] = 'sidebar'): ColumnFlags => ({
  sidebarOpen,
  eventsOpen,
  front,
});

describe('placeColumns', () => {
  it.each([
    // Both beside a canvas of 320 px or more.
    [868, flags(true, true), 'docked', 'docked'],
    [867, flags(true, true), 'docked', 'floating'],
    // With the sidebar closed its 48 px rail leaves the event centre more room.
    [668, flags(false, true), 'off', 'docked'],
    [667, flags(false, true), 'off', 'floating'],
    [568, flags(true, false), 'docked', 'off'],
    [567, flags(true, false), 'floating', 'off'],
    // Two floating columns would overlap: the front one is shown.
    [480, flags(true, true, 'sidebar'), 'floating', 'off'],
    [480, flags(true, true, 'events'), 'off', 'floating'],
    [480, flags(false, false), 'off', 'off'],
  ])('at %i px %j: sidebar %s, event centre %s', (width, f, sidebar, events) => {
    expect(placeColumns(width, f)).toEqual({ sidebar, events });
  });
});

describe('toggleColumn', () => {
  it('closes a shown column and opens a closed one at the front', () => {
    expect(toggleColumn(1100, flags(true, true), 'events')).toEqual(flags(true, false));
    expect(toggleColumn(1100, flags(true, false), 'events')).toEqual(flags(true, true, 'events'));
  });

  it('brings a covered column to the front instead of closing it', () => {
    const covered = flags(true, true, 'sidebar');
    expect(placeColumns(480, covered).events).toBe('off');
    const next = toggleColumn(480, covered, 'events');
    expect(next).toEqual(flags(true, true, 'events'));
    expect(placeColumns(480, next)).toEqual({ sidebar: 'off', events: 'floating' });
    // A second press closes it and shows the sidebar again.
    expect(placeColumns(480, toggleColumn(480, next, 'events'))).toEqual({ sidebar: 'floating', events: 'off' });
  });
});
