#pragma once

#include <cstdint>
#include <string>

#include "vornish/core/grid.hpp"

namespace vornish::core {

// A surface's screen as one text of ANSI sequences that repaints it whole.
struct Snapshot {
    std::string text;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::uint16_t cursor_row = 1;  // 1-based, as in the text's final cursor sequence
    std::uint16_t cursor_col = 1;  // 1-based
};

// Clears the screen, homes the cursor, then writes every cell of the live
// screen (the alternate screen while it is active) line by line, each line
// ended by "\r\n", with a complete style sequence wherever the style changes;
// then resets the style and puts the cursor back. The placeholder cell to the
// right of a wide character is not written. Scrollback, modes, cursor shape
// and title are not part of it.
Snapshot snapshot_ansi(const GridSurface& grid);

}  // namespace vornish::core
