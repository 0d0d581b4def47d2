#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornish::core {

// A cell colour as the terminal core keeps it. The core does not tell the
// 16 colours of SGR 30-37/90-97 apart from 38;5;0-15: both are `Indexed`.
struct Color {
    enum class Kind : std::uint8_t { Default, Indexed, Rgb };

    Kind kind = Kind::Default;
    std::uint8_t r = 0;  // the palette index when `kind` is Indexed
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    static constexpr Color indexed(std::uint8_t index) { return {Kind::Indexed, index, 0, 0}; }
    static constexpr Color rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        return {Kind::Rgb, red, green, blue};
    }
    constexpr std::uint8_t index() const { return r; }

    friend constexpr bool operator==(const Color&, const Color&) = default;
};

// Every rendition flag the grid keeps for a cell. There is no faint flag: the
// core drops SGR 2.
struct Attrs {
    std::uint16_t bold : 1 = 0;
    std::uint16_t italic : 1 = 0;
    std::uint16_t underline : 2 = 0;  // 0 off, 1 single, 2 double, 3 curly
    std::uint16_t blink : 1 = 0;
    std::uint16_t reverse : 1 = 0;
    std::uint16_t strike : 1 = 0;
    std::uint16_t font : 4 = 0;   // SGR 10-19 as 0-9
    std::uint16_t spare : 5 = 0;  // fills the word, so that styles compare as bytes

    friend constexpr bool operator==(const Attrs&, const Attrs&) = default;
};

struct Style {
    Color fg;
    Color bg;
    Attrs attrs;

    friend constexpr bool operator==(const Style&, const Style&) = default;
};

struct Cell {
    // The base character; 0 for a cell nothing was written to since it was
    // last erased. Combining marks are kept apart (GridSurface::combining).
    char32_t ch = 0;
    Style style;
    // 1 for a normal cell, 2 for a wide character, 0 for the placeholder cell
    // to the right of a wide character.
    std::uint8_t width = 1;
    bool protect = false;  // guarded against selective erase (DECSCA)

    // What the cell shows as text: a blank or placeholder cell shows a space.
    constexpr char32_t shown() const { return ch == 0 || width == 0 ? U' ' : ch; }
};

struct CursorPos {
    std::uint16_t row = 0;  // 0-based
    std::uint16_t col = 0;  // 0-based; stays on the last column while a wrap is pending
};

// One surface's screen: a terminal core's escape-sequence processor and state
// driving a grid of our own (a ring of lines, so a scroll moves no cells),
// with up to 10,000 lines of scrollback, the alternate screen, and the
// answers the core gives to terminal queries.
//
// Not thread-safe: one owner feeds and reads it.
class GridSurface {
public:
    static constexpr std::uint16_t kMinCols = 1;
    static constexpr std::uint16_t kMaxCols = 1000;
    static constexpr std::uint16_t kMinRows = 1;
    static constexpr std::uint16_t kMaxRows = 500;
    static constexpr std::size_t kScrollbackLines = 10'000;

    // How printable text reaches the cells: Fast writes runs of plain ASCII
    // itself and keeps the core's state as the core would have left it;
    // Core hands every character to the core, to check Fast against.
    enum class TextPath : std::uint8_t { Fast, Core };

    // A blank screen; sizes outside 1..1000 columns and 1..500 rows are
    // clamped into that range.
    GridSurface(std::uint16_t cols, std::uint16_t rows, TextPath path = TextPath::Fast);
    ~GridSurface();
    GridSurface(GridSurface&&) noexcept;
    GridSurface& operator=(GridSurface&&) noexcept;
    GridSurface(const GridSurface&) = delete;
    GridSurface& operator=(const GridSurface&) = delete;

    // Pseudo-terminal output, in order. Escape sequences and UTF-8 characters
    // may be split anywhere between calls.
    void feed(std::span<const std::uint8_t> bytes);
    void feed(std::string_view bytes);

    // Same clamping as the constructor. Lines are cut or padded, not
    // re-wrapped; on the main screen lines move to and from the scrollback
    // so that the cursor's line stays on screen.
    void resize(std::uint16_t cols, std::uint16_t rows);

    // The answers to queries found by `feed` since the last call, in order;
    // empty when nothing is to be written back.
    std::vector<std::uint8_t> take_replies();

    // The bottom min(n, rows) lines of the live screen, one base character
    // per cell, trailing Unicode white space removed, each ended by "\n".
    std::string tail_text(std::size_t n) const;

    std::uint16_t cols() const;
    std::uint16_t rows() const;
    CursorPos cursor() const;
    bool alt_screen() const;

    // The cells of one line of the live screen (the alternate screen while it
    // is active); `row` < rows().
    std::span<const Cell> line(std::uint16_t row) const;
    // The combining marks written onto a cell of the live screen, if any.
    std::u32string_view combining(std::uint16_t row, std::uint16_t col) const;

    std::size_t scrollback_size() const;
    // One scrollback line as text (trailing blanks dropped); 0 is the oldest.
    std::string scrollback_text(std::size_t index) const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Appends the UTF-8 form of `c`; anything that is not a Unicode scalar value
// becomes U+FFFD, so the result is always valid UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace vornish::core
