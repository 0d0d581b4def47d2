#include "vornish/core/snapshot.hpp"

#include <algorithm>
#include <charconv>

namespace vornish::core {

namespace {

void append_number(std::string& out, unsigned v) {
    char buf[8];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

// `base` is 30 for the foreground, 40 for the background.
void append_color(std::string& out, const Color& c, unsigned base) {
    out += ';';
    switch (c.kind) {
        case Color::Kind::Default:
            append_number(out, base + 9);
            break;
        case Color::Kind::Indexed:
            // The core keeps SGR 30-37/90-97 as palette entries 0-15, so those
            // go back out in their short forms.
            if (c.index() < 8) {
                append_number(out, base + c.index());
            } else if (c.index() < 16) {
                append_number(out, base + 60 + c.index() - 8);
            } else {
                append_number(out, base + 8);
                out += ";5;";
                append_number(out, c.index());
            }
            break;
        case Color::Kind::Rgb:
            append_number(out, base + 8);
            out += ";2;";
            append_number(out, c.r);
            out += ';';
            append_number(out, c.g);
            out += ';';
            append_number(out, c.b);
            break;
    }
}

void append_style(std::string& out, const Style& s) {
    out += "\x1b[0";
    if (s.attrs.bold) out += ";1";
    if (s.attrs.italic) out += ";3";
    if (s.attrs.underline == 1) out += ";4";
    if (s.attrs.reverse) out += ";7";
    append_color(out, s.fg, 30);
    append_color(out, s.bg, 40);
    out += 'm';
}

}  // namespace

Snapshot snapshot_ansi(const GridSurface& grid) {
    Snapshot snap;
    snap.cols = grid.cols();
    snap.rows = grid.rows();
    std::string& out = snap.text;
    out.reserve(static_cast<std::size_t>(snap.cols + 2) * snap.rows + 64);
    out += "\x1b[2J\x1b[H";

    const Style* prev = nullptr;
    for (std::uint16_t r = 0; r < snap.rows; ++r) {
        const auto cells = grid.line(r);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const Cell& cell = cells[c];
            // Replaying a blank for the right half of a wide character would
            // push the rest of the line one column to the right.
            if (cell.width == 0 && c > 0 && cells[c - 1].width == 2) continue;
            if (prev == nullptr || !(*prev == cell.style)) {
                append_style(out, cell.style);
                prev = &cell.style;
            }
            append_utf8(out, cell.shown());
        }
        // No line end after the last line: at the bottom row it would scroll
        // the replaying terminal, lifting the whole screen by one line.
        if (r + 1 < snap.rows) out += "\r\n";
    }
    out += "\x1b[0m";

    const CursorPos cur = grid.cursor();
    snap.cursor_row = static_cast<std::uint16_t>(std::min<unsigned>(cur.row + 1u, snap.rows));
    snap.cursor_col = static_cast<std::uint16_t>(std::min<unsigned>(cur.col + 1u, snap.cols));
    out += "\x1b[";
    append_number(out, snap.cursor_row);
    out += ';';
    append_number(out, snap.cursor_col);
    out += 'H';
    return snap;
}

}  // namespace vornish::core
