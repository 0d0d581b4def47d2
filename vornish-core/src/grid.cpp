#include "vornish/core/grid.hpp"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "input_guard.hpp"

namespace vornish::core {

namespace {

// Marks the placeholder half of a wide character in saved scrollback lines.
constexpr char32_t kSavedPlaceholder = 0xFFFFFFFF;

std::uint16_t clamp_size(std::uint16_t v, std::uint16_t lo, std::uint16_t hi) {
    return std::clamp(v, lo, hi);
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return true;
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Color from_vterm(const VTermColor& c) {
    // The default colours are RGB-typed with a flag, so the flag comes first.
    if (c.type & VTERM_COLOR_DEFAULT_MASK) return Color{};
    if (VTERM_COLOR_IS_INDEXED(&c)) return Color::indexed(c.indexed.idx);
    return Color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

// The length of the well-formed UTF-8 character of two to four bytes at
// p[0, n), and its code point; 0 for anything else, and for the code points
// the core decodes as U+FFFD (surrogates, U+FFFE and U+FFFF).
inline std::size_t decode_utf8(const char* p, std::size_t n, char32_t& cp) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    const unsigned char b = at(0);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || at(1) < lo || at(1) > hi) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((at(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (at(k) & 0x3F);
    }
    if (cp == 0xFFFE || cp == 0xFFFF) return 0;
    return len;
}

// The code point of a UTF-8 character of `len` bytes that decode_utf8
// passed.
inline char32_t decode_checked(const char* p, std::size_t len) {
    auto at = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(p[k]));
    };
    if (len == 2) return (at(0) & 0x1F) << 6 | (at(1) & 0x3F);
    if (len == 3) return (at(0) & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
    return (at(0) & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F);
}

// How many cells the core gives a character of its own, 1 or 2, or 0 for
// one it treats otherwise (a combining or zero-width one, a C1 control) or
// that lies past the table. Learnt from the core itself a block at a time,
// as the first grid meets one, so that the two never disagree.
class CellWidths {
public:
    [[gnu::always_inline]] int get(char32_t cp) {
        if (cp >= kEnd) return 0;
        const std::size_t block = cp / kBlock;
        if (!ready_[block].load(std::memory_order_acquire)) [[unlikely]]
            std::call_once(once_[block], [&] { learn(block); });
        return width_[cp];
    }

private:
    static constexpr char32_t kEnd = 0x40000;
    static constexpr char32_t kBlock = 256;

    struct Probe {
        int glyphs = 0;
        char32_t first = 0;
        char32_t second = 0;
        int width = 0;
    };

    void learn(std::size_t block) {
        VTerm* vt = vterm_new(1, 8);
        if (vt == nullptr) std::abort();
        vterm_set_utf8(vt, 1);
        VTermState* state = vterm_obtain_state(vt);
        static const VTermStateCallbacks callbacks = {
            .putglyph =
                [](VTermGlyphInfo* info, VTermPos, void* user) {
                    auto& probe = *static_cast<Probe*>(user);
                    ++probe.glyphs;
                    probe.first = info->chars[0];
                    probe.second = info->chars[0] != 0 ? info->chars[1] : 0;
                    probe.width = info->width;
                    return 1;
                },
            .movecursor = nullptr,
            .scrollrect = [](VTermRect, int, int, void*) { return 1; },
            .moverect = [](VTermRect, VTermRect, void*) { return 1; },
            .erase = [](VTermRect, int, void*) { return 1; },
            .initpen = nullptr,
            .setpenattr = nullptr,
            .settermprop = nullptr,
            .bell = nullptr,
            .resize = nullptr,
            .setlineinfo = nullptr,
        };
        Probe probe;
        vterm_state_set_callbacks(state, &callbacks, &probe);
        vterm_state_reset(state, 1);
        for (char32_t cp = block * kBlock; cp < (block + 1) * kBlock; ++cp) {
            std::uint8_t w = 0;
            if (cp >= 0xA0 && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF) {
                // After a narrow character in the same text call: a
                // combining one joins it, any other is a glyph of its own.
                std::string text = "\ra";
                append_utf8(text, cp);
                probe = Probe{};
                vterm_input_write(vt, text.data(), text.size());
                if (probe.glyphs == 2 && probe.first == cp && probe.second == 0 &&
                    (probe.width == 1 || probe.width == 2))
                    w = static_cast<std::uint8_t>(probe.width);
            }
            width_[cp] = w;
        }
        vterm_free(vt);
        ready_[block].store(true, std::memory_order_release);
    }

    std::array<std::uint8_t, kEnd> width_{};
    std::array<std::atomic<bool>, kEnd / kBlock> ready_{};
    std::array<std::once_flag, kEnd / kBlock> once_;
};

constinit CellWidths cell_widths;

inline int cell_width(char32_t cp) {
    return cell_widths.get(cp);
}

struct Mark {
    std::uint16_t col;
    std::u32string chars;
};

struct Line {
    std::vector<Cell> cells;
    std::vector<Mark> marks;  // combining marks, by column; usually empty
    // Every cell from here on is a default blank, so erasing and saving a
    // line touch only the part that was written.
    int extent = 0;
};

Line blank_line(int cols) {
    return Line{std::vector<Cell>(cols), {}, 0};
}

struct Run {
    std::uint16_t start;
    Style style;
};

// A line that left the top of the main screen, without its trailing blanks,
// its styles as runs: a few bytes per character instead of a whole cell.
struct SavedLine {
    std::vector<char32_t> chars;
    std::vector<Run> runs;
    std::vector<Mark> marks;
};

bool same_style(const Style& a, const Style& b) {
    static_assert(sizeof(Style) == 10, "Style must have no padding to compare as bytes");
    // As two words: a call to memcmp would cost more than the comparison.
    std::uint64_t a8, b8;
    std::uint16_t a2, b2;
    std::memcpy(&a8, &a, 8);
    std::memcpy(&b8, &b, 8);
    std::memcpy(&a2, reinterpret_cast<const char*>(&a) + 8, 2);
    std::memcpy(&b2, reinterpret_cast<const char*>(&b) + 8, 2);
    return a8 == b8 && a2 == b2;
}

bool is_default_blank(const Cell& c) {
    return c.ch == 0 && c.width == 1 && !c.protect && same_style(c.style, Style{});
}

inline void drop_marks(Line& line, int from, int to) {
    if (line.marks.empty()) return;
    std::erase_if(line.marks, [&](const Mark& m) { return m.col >= from && m.col < to; });
}

// A wide character and its placeholder only make sense as a pair; when a
// write has split one, the remaining half becomes a blank.
void repair_at(Line& line, int col) {
    const int cols = static_cast<int>(line.cells.size());
    if (col < 0 || col >= cols) return;
    Cell& c = line.cells[col];
    if (c.width == 0 && (col == 0 || line.cells[col - 1].width != 2)) {
        c.width = 1;
        c.ch = 0;
    } else if (c.width == 2 && (col + 1 >= cols || line.cells[col + 1].width != 0)) {
        c.width = 1;
        c.ch = 0;
        drop_marks(line, col, col + 1);
    }
}

void repair_edges(Line& line, int from, int to) {
    repair_at(line, from - 1);
    repair_at(line, from);
    repair_at(line, to - 1);
    repair_at(line, to);
}

}  // namespace

// The grid's feeds pass the input guard on their way to the core.
class GridSurface::Impl : public InputGuard<GridSurface::Impl> {
    friend class InputGuard<Impl>;

public:
    Impl(std::uint16_t cols, std::uint16_t rows, TextPath path)
        : InputGuard<Impl>(path), cols_(cols), rows_(rows) {
        primary_.reset(cols_, rows_);
        vt_ = vterm_new(rows_, cols_);
        if (vt_ == nullptr) std::abort();  // out of memory, as a failed new would be
        vterm_set_utf8(vt_, 1);
        // Without a callback the core queues replies in a small buffer and
        // silently drops them once it is full.
        vterm_output_set_callback(vt_, &Impl::on_output, this);
        state_ = vterm_obtain_state(vt_);
        vterm_state_set_callbacks(state_, &kCallbacks, this);
        vterm_state_reset(state_, 1);
    }
    ~Impl() { vterm_free(vt_); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Everything the core is given goes through here: it first catches up
    // with what the grid wrote ahead of it.
    void write_core(const char* p, std::size_t n) {
        if (lag_ != 0) settle();
        raw_write(p, n);
    }

    // Writes p[0, n) and a NUL, which the core passes over, so that a text
    // call at the end of p ends as a control after it would end it (see
    // InputGuard::write_last).
    void write_core_before_control(const char* p, std::size_t n) {
        ended_buf_.assign(p, n);
        ended_buf_ += '\0';
        write_core(ended_buf_.data(), ended_buf_.size());
    }

    void raw_write(const char* p, std::size_t n) {
        while (n > 0) {
            const std::size_t done = vterm_input_write(vt_, p, n);
            if (done == 0) break;
            p += done;
            n -= done;
        }
    }

    // The core restores a saved cursor as it was, also onto a line or column
    // that a smaller screen no longer has, and then reads its line table
    // past the end. Such a cursor is moved onto the screen's edge (a cursor
    // move does, as the core bounds it).
    void bound_restored_cursor() {
        VTermPos at;
        vterm_state_get_cursorpos(state_, &at);
        if (at.row >= rows_)
            write_core("\x1b[B", 3);
        else if (at.col >= cols_)
            write_core("\x1b[C", 3);
    }

    void resize(std::uint16_t cols, std::uint16_t rows) {
        if (cols == cols_ && rows == rows_) return;
        if (lag_ != 0) settle();
        // The pen goes to the core while its cursor is on the screen: a
        // smaller one can leave the cursor off it, and the SGR would move it.
        if (pen_stale_) sync_pen("", 0);
        const bool fewer_rows = rows < rows_;
        // The core calls on_resize, which resizes our buffers.
        vterm_set_size(vt_, rows, cols);
        if (fewer_rows) {
            // The core keeps a top margin that now lies below the screen and
            // then corrupts memory on the next scroll. Reset the margins, as
            // terminals do on a resize, and put the cursor back where it was.
            const CursorPos c = cursor();
            const std::string fix =
                "\x1b[r\x1b[" + std::to_string(c.row + 1) + ";" + std::to_string(c.col + 1) + "H";
            write(fix.data(), fix.size());
        }
    }

    std::vector<std::uint8_t> take_replies() { return std::exchange(replies_.bytes, {}); }

    std::string tail_text(std::size_t n) const {
        std::string out;
        const std::size_t count = std::min<std::size_t>(n, rows_);
        out.reserve(count * (cols_ + 1));
        for (std::size_t r = rows_ - count; r < rows_; ++r) {
            const Line& ln = active().at(static_cast<int>(r));
            // Past the extent every cell is a blank, which shows a space.
            std::size_t end = std::min<std::size_t>(ln.extent, ln.cells.size());
            while (end > 0 && is_white_space(ln.cells[end - 1].shown())) --end;
            for (std::size_t c = 0; c < end; ++c) {
                const char32_t ch = ln.cells[c].shown();
                if (ch < 0x80)
                    out += static_cast<char>(ch);
                else
                    append_utf8(out, ch);
            }
            out += '\n';
        }
        return out;
    }

    std::uint16_t cols() const { return cols_; }
    std::uint16_t rows() const { return rows_; }
    bool alt_screen() const { return alt_active_; }

    CursorPos cursor() const {
        const VTermPos pos = core_pos();
        return {static_cast<std::uint16_t>(std::clamp(pos.row, 0, rows_ - 1)),
                static_cast<std::uint16_t>(std::clamp(pos.col, 0, cols_ - 1))};
    }

    std::span<const Cell> line(std::uint16_t row) const {
        return active().at(std::min<int>(row, rows_ - 1)).cells;
    }

    std::u32string_view combining(std::uint16_t row, std::uint16_t col) const {
        if (row >= rows_) return {};
        for (const Mark& m : active().at(row).marks)
            if (m.col == col) return m.chars;
        return {};
    }

    std::size_t scrollback_size() const { return sb_count_; }

    std::string scrollback_text(std::size_t index) const {
        std::string out;
        if (index >= sb_count_) return out;
        const SavedLine& s = sb_[(sb_start_ + index) % sb_.size()];
        for (char32_t c : s.chars) {
            if (c == kSavedPlaceholder) continue;
            append_utf8(out, c == 0 ? U' ' : c);
        }
        return out;
    }

private:
    // A ring of lines: line r of the screen is lines[(top + r) % rows], so a
    // scroll of the whole screen moves `top` instead of cells.
    struct Buffer {
        std::vector<Line> lines;
        int top = 0;
        int n = 0;  // lines.size(), kept to spare a division per access

        void reset(int cols, int rows) {
            lines.assign(rows, blank_line(cols));
            top = 0;
            n = rows;
        }
        Line& at(int r) {
            int i = top + r;
            if (i >= n) i -= n;
            return lines[i];
        }
        const Line& at(int r) const { return const_cast<Buffer*>(this)->at(r); }
        // Puts the ring back in screen order so that lines can be added or cut.
        void straighten() {
            std::rotate(lines.begin(), lines.begin() + top, lines.end());
            top = 0;
        }
    };

    struct ReplyCollector {
        std::vector<std::uint8_t> bytes;
    };

    Buffer& active() { return *cur_; }
    const Buffer& active() const { return *cur_; }

    Cell blank() const {
        // Erased cells take the pen's colours but none of its rendition.
        Cell c;
        c.style.fg = pen_.fg;
        c.style.bg = pen_.bg;
        return c;
    }

    void erase_cells(Line& line, int from, int to, bool selective) {
        from = std::max(from, 0);
        to = std::min(to, static_cast<int>(line.cells.size()));
        if (from >= to) return;
        const Cell b = blank();
        const bool plain = is_default_blank(b);
        if (selective) {
            for (int c = from; c < to; ++c) {
                if (line.cells[c].protect) continue;
                line.cells[c] = b;
                drop_marks(line, c, c + 1);
            }
            if (!plain) line.extent = std::max(line.extent, to);
            // Protected and erased cells alternate: any pair inside may be split.
            for (int c = from; c < to; ++c) repair_at(line, c);
        } else if (plain) {
            if (from < line.extent) {
                std::fill(line.cells.begin() + from, line.cells.begin() + std::min(to, line.extent),
                          b);
                if (to >= line.extent) line.extent = from;
            }
            drop_marks(line, from, to);
        } else {
            std::fill(line.cells.begin() + from, line.cells.begin() + to, b);
            line.extent = std::max(line.extent, to);
            drop_marks(line, from, to);
        }
        repair_edges(line, from, to);
    }

    // --- scrollback ---

    void save_line(Line& line) {
        SavedLine* slot;
        // The ring wraps by comparison: a division per saved line costs as
        // much as saving a short one.
        if (sb_count_ < sb_.size()) {
            std::size_t at = sb_start_ + sb_count_;
            if (at >= sb_.size()) at -= sb_.size();
            slot = &sb_[at];
            ++sb_count_;
        } else if (sb_.size() < GridSurface::kScrollbackLines) {
            // Grows only while it has never wrapped, so sb_start_ is still 0.
            slot = &sb_.emplace_back();
            ++sb_count_;
        } else {
            slot = &sb_[sb_start_];
            if (++sb_start_ == sb_.size()) sb_start_ = 0;
        }
        std::size_t end = std::min<std::size_t>(line.extent, line.cells.size());
        while (end > 0 && is_default_blank(line.cells[end - 1])) --end;
        slot->chars.resize(end);
        const Cell* cells = line.cells.data();
        char32_t* chars = slot->chars.data();
        // Bit i: cell i starts a run, its style not the one before it.
        // Styles change every few cells in coloured output, too often for a
        // branch per cell to be guessed, so the changes are found first,
        // four cells at a time, and the runs made from them after.
        std::array<std::uint64_t, (GridSurface::kMaxCols + 63) / 64> starts{};
        std::size_t count = end > 0 ? 1 : 0;  // the runs: the first cell starts one
        std::size_t i = 0;
#if defined(__SSE2__)
        static_assert(
            sizeof(Cell) == 16 && offsetof(Cell, style) == 4 && offsetof(Cell, width) == 14,
            "a cell is read as one 16-byte word");
        // Whether any byte of the style (bytes 4 to 13) differs, from the
        // mask of bytes that are equal: 1 or 0, without a branch.
        auto differs = [](__m128i a, __m128i b) {
            const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
            return ((~equal & 0x3FF0u) + 0xFFFFu) >> 16;
        };
        if (end >= 4) {
            const auto* v = reinterpret_cast<const __m128i*>(cells);
            __m128i prev = _mm_loadu_si128(v);
            const __m128i width_byte = _mm_set1_epi32(0x00FF0000);
            for (; i + 4 <= end; i += 4) {
                const __m128i c0 = _mm_loadu_si128(v + i), c1 = _mm_loadu_si128(v + i + 1);
                const __m128i c2 = _mm_loadu_si128(v + i + 2), c3 = _mm_loadu_si128(v + i + 3);
                // The characters are the first words of the four cells, the
                // widths in their last words; the placeholder is all ones.
                const __m128i lo =
                    _mm_unpacklo_epi64(_mm_unpacklo_epi32(c0, c1), _mm_unpacklo_epi32(c2, c3));
                const __m128i hi =
                    _mm_unpackhi_epi64(_mm_unpackhi_epi32(c0, c1), _mm_unpackhi_epi32(c2, c3));
                const __m128i placeholder =
                    _mm_cmpeq_epi32(_mm_and_si128(hi, width_byte), _mm_setzero_si128());
                _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + i),
                                 _mm_or_si128(lo, placeholder));
                const std::uint64_t d0 = differs(c0, prev), d1 = differs(c1, c0);
                const std::uint64_t d2 = differs(c2, c1), d3 = differs(c3, c2);
                count += d0 + d1 + d2 + d3;
                starts[i / 64] |= (d0 | d1 << 1 | d2 << 2 | d3 << 3) << (i % 64);
                prev = c3;
            }
        }
#endif
        for (; i < end; ++i) {
            const Cell& c = cells[i];
            chars[i] = c.width == 0 ? kSavedPlaceholder : c.ch;
            if (i > 0 && !same_style(cells[i - 1].style, c.style)) {
                starts[i / 64] |= 1ull << (i % 64);
                ++count;
            }
        }
        // Cell 0 starts the first run; the four-cell pass compared it with
        // itself.
        starts[0] |= end > 0 ? 1 : 0;
        slot->runs.resize(count);
        Run* run = slot->runs.data();
        for (std::size_t w = 0; w * 64 < end; ++w) {
            for (std::uint64_t m = starts[w]; m != 0; m &= m - 1) {
                const std::size_t at = w * 64 + std::countr_zero(m);
                run->start = static_cast<std::uint16_t>(at);
                std::memcpy(&run->style, &cells[at].style, sizeof(Style));
                ++run;
            }
        }
        // Most lines have no combining marks, and most slots had none.
        if (!line.marks.empty() || !slot->marks.empty()) {
            slot->marks.swap(line.marks);
            line.marks.clear();
        }
    }

    bool restore_line(Line& line) {
        if (sb_count_ == 0) return false;
        --sb_count_;
        SavedLine& s = sb_[(sb_start_ + sb_count_) % sb_.size()];
        std::fill(line.cells.begin(), line.cells.end(), Cell{});
        const std::size_t n = std::min(s.chars.size(), line.cells.size());
        line.extent = static_cast<int>(n);
        std::size_t run = 0;
        for (std::size_t i = 0; i < n; ++i) {
            while (run + 1 < s.runs.size() && s.runs[run + 1].start <= i) ++run;
            Cell& c = line.cells[i];
            c.style = s.runs[run].style;
            if (s.chars[i] == kSavedPlaceholder) {
                c.width = 0;
            } else {
                c.ch = s.chars[i];
                c.width = 1;
                if (i + 1 < s.chars.size() && s.chars[i + 1] == kSavedPlaceholder) c.width = 2;
            }
        }
        line.marks.swap(s.marks);
        s.marks.clear();
        std::erase_if(line.marks, [&](const Mark& m) { return m.col >= line.cells.size(); });
        repair_at(line, static_cast<int>(line.cells.size()) - 1);
        return true;
    }

    // --- callbacks from the core's state ---

    // Called once per character of output: the common case (a narrow or wide
    // character over normal cells, no combining marks anywhere on the line)
    // stays short, the rest is in putglyph_rare.
    int putglyph(const VTermGlyphInfo* info, VTermPos pos) {
        glyph_width_ = info->width;
        ++puts_;
        put_at_ = pos;
        put_cols_ = info->dwl || info->dhl ? 0 : info->width;
        put_protect_ = info->protected_cell;
        if (static_cast<unsigned>(pos.row) >= rows_ || static_cast<unsigned>(pos.col) >= cols_)
            [[unlikely]]
            return 1;
        Line& ln = cur_->at(pos.row);
        Cell* c = ln.cells.data() + pos.col;
        // Zero-width glyphs take one cell; a wide one never hangs off the edge.
        const int width = info->width == 2 && pos.col + 1 < cols_ ? 2 : 1;
        // Only a write over half of a wide character can leave a broken pair.
        const bool split_pair = c[0].width != 1 || (width == 2 && c[1].width != 1);
        const bool protect = info->protected_cell;
        c[0] = pen_cell_;
        c[0].ch = info->chars[0];
        c[0].width = static_cast<std::uint8_t>(width);
        c[0].protect = protect;
        if (width == 2) {
            c[1] = pen_cell_;
            c[1].width = 0;
            c[1].protect = protect;
        }
        if (ln.extent < pos.col + width) ln.extent = pos.col + width;
        const bool marked = info->chars[0] != 0 && info->chars[1] != 0;
        if (split_pair || marked || !ln.marks.empty()) [[unlikely]]
            putglyph_rare(ln, info, pos.col, width, split_pair, marked);
        return 1;
    }

    [[gnu::noinline]] static void putglyph_rare(Line& ln, const VTermGlyphInfo* info, int col,
                                                int width, bool split_pair, bool marked) {
        drop_marks(ln, col, col + width);
        if (marked) {
            Mark m{static_cast<std::uint16_t>(col), {}};
            for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i] != 0; ++i)
                m.chars.push_back(info->chars[i]);
            ln.marks.push_back(std::move(m));
        }
        if (split_pair) repair_edges(ln, col, col + width);
    }

    // A run of printable ASCII that the core would take in one text call
    // (it starts after a control, a sequence or at the start of a write, and
    // text_is_plain holds). The core gives each of its characters one cell
    // and moves on by one, wrapping only once the line is full; up to the
    // column before the last, the cells are filled here and the core's
    // cursor is left behind them (lag_, settled before the core is next
    // given anything). The core itself writes the first character where a
    // wrap may be due (it settles it and tells where the cursor is), and the
    // last one of a run its text call goes on after, so its state ends as if
    // it had written the whole run. A wrap can be due only with the cursor
    // on one of the last two columns, unless the core's last glyph is wider
    // than that (wrap_due_only_at_end).
    // A run is left to the core whole while a broken UTF-8 character may
    // wait in the set shifted in: the core would give it a U+FFFD of its own
    // and so take one byte less of the text than it was given. Returns how
    // much of the run was written; the rest goes with the next write to the
    // core.
    std::size_t put_run(const char* p, std::size_t n, bool whole) {
        std::size_t done = 0;
        bool settled = wrap_due_only_at_end();  // no wrap due before at.col + 2
        bool protect = m_.protect;
        // A run the core's text call goes on after ends with a character of
        // the core's; one that is the whole call can be written to its end.
        const std::size_t keep = whole ? 0 : 1;
        while (n - done >= 1 + keep) {
            VTermPos at = core_pos();
            // A wrap may be due only from the column before the last on.
            // (The core can keep its cursor below a screen that shrank.)
            const bool inside = at.row >= 0 && at.row < rows_ && at.col >= 0;
            if (!settled || !inside || at.col + 2 >= cols_) {
                if (n - done < 2 + keep) break;
                settled = core_writes(p + done, 1, at, protect);
                ++done;
                if (!settled) continue;
            } else if (vterm_state_get_lineinfo(state_, at.row)->doublewidth) {
                settled = false;
                continue;
            }
            const int room = cols_ - 1 - at.col;  // up to the column before the last
            const int take = static_cast<int>(std::min<std::size_t>(room, n - done - keep));
            Line& ln = cur_->at(at.row);
            const Cell pen = pen_with(protect);
            Cell* cells = ln.cells.data() + at.col;
            bool split_pair = false;
            for (int k = 0; k < take; ++k) {
                split_pair |= cells[k].width != 1;
                cells[k] = pen;
                cells[k].ch = static_cast<unsigned char>(p[done + k]);
            }
            wrote_cells(ln, at.col, at.col + take, split_pair);
            done += static_cast<std::size_t>(take);
            went_ahead(p + done - 1, 1, 1, take);
        }
        return done;
    }

    // The length of the UTF-8 character at p[0, n) when it is well formed
    // and the core gives it one or two cells of its own (see cell_width);
    // 0 otherwise.
    static std::size_t simple_char(const char* p, std::size_t n) {
        char32_t cp;
        const std::size_t len = decode_utf8(p, n, cp);
        return len != 0 && cell_width(cp) != 0 ? len : 0;
    }

    // A text call of characters that simple_char passes, as put_run writes
    // a whole call of ASCII: the cells up to the column before the last are
    // filled here, ahead of the core, which writes each character where a
    // wrap may be due.
    std::size_t put_text(const char* p, std::size_t n) {
        auto length = [&](std::size_t k) -> std::size_t {
            const auto b = static_cast<unsigned char>(p[k]);
            return b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        };
        std::size_t done = 0;
        bool settled = wrap_due_only_at_end();
        bool protect = m_.protect;
        while (done < n) {
            VTermPos at = core_pos();
            const bool inside = at.row >= 0 && at.row < rows_ && at.col >= 0;
            if (!settled || !inside || at.col + 2 >= cols_) {
                const std::size_t len = length(done);
                if (done + len >= n) break;  // the last character
                settled = core_writes(p + done, len, at, protect);
                done += len;
                if (!settled) continue;
            } else if (vterm_state_get_lineinfo(state_, at.row)->doublewidth) {
                settled = false;
                continue;
            }
            Line& ln = cur_->at(at.row);
            const Cell pen = pen_with(protect);
            Cell* cells = ln.cells.data();
            bool split_pair = false;
            int col = at.col;
            std::size_t last = done;  // where the last character written starts
            int last_width = 0;
            while (done < n) {
                const auto b = static_cast<unsigned char>(p[done]);
                if (b < 0x80) {
                    if (col + 1 > cols_ - 1) break;
                    split_pair |= cells[col].width != 1;
                    cells[col] = pen;
                    cells[col].ch = b;
                    last = done;
                    last_width = 1;
                    ++col;
                    ++done;
                    continue;
                }
                const std::size_t len = length(done);
                const char32_t cp = decode_checked(p + done, len);
                const int width = cell_width(cp);
                if (col + width > cols_ - 1) break;
                split_pair |= cells[col].width != 1;
                cells[col] = pen;
                cells[col].ch = cp;
                if (width == 2) {
                    split_pair |= cells[col + 1].width != 1;
                    cells[col].width = 2;
                    cells[col + 1] = pen;
                    cells[col + 1].width = 0;
                }
                last = done;
                last_width = width;
                col += width;
                done += len;
            }
            if (col == at.col) break;
            wrote_cells(ln, at.col, col, split_pair);
            went_ahead(p + last, done - last, last_width, col - at.col);
        }
        return done;
    }

    // Has the core write the character p[0, len) itself, where a wrap may
    // be due. True when nothing is due any more: the character landed on a
    // normal line (after a C1 character from the first column the core
    // writes left of it) with the cursor right after it, before the last
    // column; `at` is then the cursor and `protect` the character's own.
    bool core_writes(const char* p, std::size_t len, VTermPos& at, bool& protect) {
        if (lag_ != 0) settle();  // its character must not count below
        puts_ = 0;
        write_core(p, len);
        vterm_state_get_cursorpos(state_, &at);
        const bool settled = puts_ > 0 && put_cols_ > 0 && at.row == put_at_.row &&
                             at.col == put_at_.col + put_cols_ && at.row >= 0 && at.row < rows_ &&
                             put_at_.col >= 0 && at.col + 1 < cols_;
        if (settled) protect = put_protect_;
        return settled;
    }

    // Whether a wrap the core may have due can only be with its cursor on
    // one of the last two columns. The core leaves its cursor on the first
    // cell of a glyph that reaches the end of the line, with the wrap due,
    // and keeps it due through much that leaves the cursor where it is: a
    // line feed on the bottom line, a return on the first column, a colour
    // change, a screen fill (which leaves glyph_width_ as it was). A glyph
    // is as wide as its character and marks together, and the kana sound
    // marks and the ideographic tone marks take two cells each, so after a
    // glyph of more than two cells, or a repeat of one, the wrap may be due
    // further left: the core then writes the first character of a run
    // itself, wherever its cursor is. The cells the grid writes ahead of the
    // core end before the last column and leave no wrap due.
    bool wrap_due_only_at_end() const {
        return glyph_width_ <= 2;
    }

    // Where the core's cursor would be had it written what the grid wrote
    // ahead of it: further along the same line.
    VTermPos core_pos() const {
        VTermPos at;
        vterm_state_get_cursorpos(state_, &at);
        at.col += lag_;
        return at;
    }

    // The grid wrote `cols` more cells ahead of the core, ending with the
    // character p[0, len) of `width` cells in the pen's style.
    void went_ahead(const char* p, std::size_t len, int width, int cols) {
        lag_ += cols;
        for (std::size_t k = 0; k < len; ++k) ahead_.bytes[k] = p[k];
        ahead_.len = static_cast<std::uint8_t>(len);
        ahead_.width = static_cast<std::uint8_t>(width);
        ahead_.style = pen_cell_.style;
    }

    // Brings the core to where the grid is: its cursor is moved on to the
    // last character written ahead of it, which it then writes itself, in
    // the style the grid gave it, so that what its repeat repeats and what a
    // combining mark joins are as if it had written everything.
    void settle() {
        const int lag = std::exchange(lag_, 0);
        if (lag > ahead_.width) move_core_right(lag - ahead_.width);
        const Style pen = pen_cell_.style;
        pen_cell_.style = ahead_.style;
        raw_write(ahead_.bytes, ahead_.len);
        pen_cell_.style = pen;
    }

    // CUF by `n` (below 1000, as lines are).
    void move_core_right(int n) {
        char move[8] = {'\x1b', '['};
        std::size_t len = 2;
        if (n >= 100) move[len++] = static_cast<char>('0' + n / 100);
        if (n >= 10) move[len++] = static_cast<char>('0' + n / 10 % 10);
        move[len++] = static_cast<char>('0' + n % 10);
        move[len++] = 'C';
        raw_write(move, len);
    }

    // The cell a character written ahead of the core gets, before its
    // character and width.
    Cell pen_with(bool protect) const {
        Cell c = pen_cell_;
        c.width = 1;
        c.protect = protect;
        return c;
    }

    // Ends a write ahead of the core over cells [from, to) of `ln`, as
    // putglyph would have ended each character's: the marks there go, and a
    // wide character the write cut in half (split_pair: one of the cells
    // written over was not a normal cell) loses its other half. Only the
    // edges can hold such a half, the cells between were all written.
    static void wrote_cells(Line& ln, int from, int to, bool split_pair) {
        if (ln.extent < to) ln.extent = to;
        if (split_pair || !ln.marks.empty()) [[unlikely]] {
            drop_marks(ln, from, to);
            if (split_pair) repair_edges(ln, from, to);
        }
    }

    int scrollrect(VTermRect rect, int downward, int rightward) {
        // Sideways scrolls and those inside left/right margins are left to the
        // core, which does them through moverect and erase.
        if (rightward != 0 || rect.start_col != 0 || rect.end_col != cols_) return 0;
        Buffer& buf = active();
        const int top = std::max(rect.start_row, 0);
        const int bottom = std::min(rect.end_row, static_cast<int>(rows_));
        const int height = bottom - top;
        if (height <= 0 || downward == 0) return 1;
        const int n = std::min(std::abs(downward), height);
        const bool save = downward > 0 && top == 0 && !alt_active_;

        if (downward > 0) {
            if (save)
                for (int r = 0; r < n; ++r) save_line(buf.at(r));
            if (height == rows_) {
                buf.top = (buf.top + n) % rows_;
            } else {
                rotate_lines(buf, top, bottom, n);
            }
            for (int r = bottom - n; r < bottom; ++r) erase_cells(buf.at(r), 0, cols_, false);
        } else {
            if (height == rows_) {
                buf.top = (buf.top + rows_ - n) % rows_;
            } else {
                rotate_lines(buf, top, bottom, height - n);
            }
            for (int r = top; r < top + n; ++r) erase_cells(buf.at(r), 0, cols_, false);
        }
        return 1;
    }

    // Rotates lines [top, bottom) up by `n` (line top+n becomes line top).
    void rotate_lines(Buffer& buf, int top, int bottom, int n) {
        scratch_.clear();
        for (int r = top; r < bottom; ++r) scratch_.push_back(std::move(buf.at(r)));
        const int h = bottom - top;
        for (int i = 0; i < h; ++i) buf.at(top + i) = std::move(scratch_[(i + n) % h]);
        scratch_.clear();
    }

    int moverect(VTermRect dest, VTermRect src) {
        // The core can hand over rectangles that reach past the screen (after
        // a resize that left its margins behind); only the part inside counts.
        int sc = src.start_col, dc = dest.start_col;
        int width = std::min(dest.end_col - dest.start_col, src.end_col - src.start_col);
        const int cut = std::max({0, -sc, -dc});
        sc += cut;
        dc += cut;
        width = std::min({width - cut, cols_ - sc, cols_ - dc});
        const int height = std::min(dest.end_row - dest.start_row, src.end_row - src.start_row);
        if (height <= 0 || width <= 0) return 1;

        Buffer& buf = active();
        const bool upward = dest.start_row <= src.start_row;
        for (int i = 0; i < height; ++i) {
            const int k = upward ? i : height - 1 - i;
            const int sr = src.start_row + k, dr = dest.start_row + k;
            if (sr < 0 || sr >= rows_ || dr < 0 || dr >= rows_) continue;
            Line& from = buf.at(sr);
            Line& to = buf.at(dr);
            const auto first = from.cells.begin() + sc;
            if (&from == &to && dc > sc) {
                std::copy_backward(first, first + width, to.cells.begin() + dc + width);
            } else {
                std::copy(first, first + width, to.cells.begin() + dc);
            }
            to.extent = std::max(to.extent, dc + width);
            move_marks(from, to, sc, dc, width);
            repair_edges(to, dc, dc + width);
        }
        return 1;
    }

    void move_marks(Line& from, Line& to, int src_col, int dest_col, int width) {
        if (from.marks.empty() && to.marks.empty()) return;
        std::vector<Mark> moved;
        for (const Mark& m : from.marks)
            if (m.col >= src_col && m.col < src_col + width)
                moved.push_back({static_cast<std::uint16_t>(m.col - src_col + dest_col), m.chars});
        drop_marks(to, dest_col, dest_col + width);
        for (Mark& m : moved) to.marks.push_back(std::move(m));
    }

    int erase(VTermRect rect, int selective) {
        Buffer& buf = active();
        for (int r = std::max(rect.start_row, 0); r < rect.end_row && r < rows_; ++r)
            erase_cells(buf.at(r), rect.start_col, rect.end_col, selective != 0);
        return 1;
    }

    int setpenattr(VTermAttr attr, const VTermValue* val) {
        Attrs& a = pen_.attrs;
        switch (attr) {
            case VTERM_ATTR_BOLD:
                a.bold = val->boolean ? 1 : 0;
                break;
            case VTERM_ATTR_UNDERLINE:
                a.underline = static_cast<unsigned>(val->number) & 3;
                break;
            case VTERM_ATTR_ITALIC:
                a.italic = val->boolean ? 1 : 0;
                break;
            case VTERM_ATTR_BLINK:
                a.blink = val->boolean ? 1 : 0;
                break;
            case VTERM_ATTR_REVERSE:
                a.reverse = val->boolean ? 1 : 0;
                break;
            case VTERM_ATTR_STRIKE:
                a.strike = val->boolean ? 1 : 0;
                break;
            case VTERM_ATTR_FONT:
                a.font = static_cast<unsigned>(val->number) & 15;
                break;
            case VTERM_ATTR_FOREGROUND:
                pen_.fg = from_vterm(val->color);
                break;
            case VTERM_ATTR_BACKGROUND:
                pen_.bg = from_vterm(val->color);
                break;
            default:
                return 0;
        }
        pen_cell_.style = pen_;
        return 1;
    }

    // An SGR of the common forms, with the core's meaning: codes the core
    // ignores or takes apart from it (faint, conceal, sub-parameters, colours
    // out of range) are left to the core. The core's own pen is brought up
    // to date only once it is about to see another sequence (sync_pen).
    bool apply_sgr(const int* args, int n) {
        // Every CSI ends with the core bounding its cursor (into the margins
        // in origin mode, which the caller leaves to the core): one left
        // off the line by a wrap or a resize would be moved.
        // Text the grid wrote ahead of the core ended on a normal line,
        // before its last column: then the cursor is surely on the line.
        if (lag_ == 0) {
            const VTermPos at = core_pos();
            if (at.row < 0 || at.row >= rows_ || at.col < 0) return false;
            const bool dwl = vterm_state_get_lineinfo(state_, at.row)->doublewidth;
            if (at.col >= (dwl ? cols_ / 2 : cols_)) return false;
        }
        Style pen = pen_;
        Attrs& a = pen.attrs;
        auto byte = [&](int k) { return k < n && args[k] >= 0 && args[k] <= 255; };
        for (int i = 0; i < n; ++i) {
            const int v = args[i];
            if (v <= 0) {
                pen = Style{};
            } else if (v >= 30 && v <= 37) {
                pen.fg = Color::indexed(static_cast<std::uint8_t>(v - 30));
            } else if (v >= 40 && v <= 47) {
                pen.bg = Color::indexed(static_cast<std::uint8_t>(v - 40));
            } else if (v >= 90 && v <= 97) {
                pen.fg = Color::indexed(static_cast<std::uint8_t>(v - 90 + 8));
            } else if (v >= 100 && v <= 107) {
                pen.bg = Color::indexed(static_cast<std::uint8_t>(v - 100 + 8));
            } else if (v >= 10 && v <= 19) {
                a.font = static_cast<unsigned>(v - 10);
            } else if (v == 38 || v == 48) {
                Color& c = v == 38 ? pen.fg : pen.bg;
                if (i + 1 >= n) return false;
                if (args[i + 1] == 5 && byte(i + 2)) {
                    c = Color::indexed(static_cast<std::uint8_t>(args[i + 2]));
                    i += 2;
                } else if (args[i + 1] == 2 && byte(i + 2) && byte(i + 3) && byte(i + 4)) {
                    c = Color::rgb(static_cast<std::uint8_t>(args[i + 2]),
                                   static_cast<std::uint8_t>(args[i + 3]),
                                   static_cast<std::uint8_t>(args[i + 4]));
                    i += 4;
                } else {
                    return false;
                }
            } else {
                switch (v) {
                    case 1:
                        a.bold = 1;
                        break;
                    case 3:
                        a.italic = 1;
                        break;
                    case 4:
                        a.underline = 1;
                        break;
                    case 5:
                        a.blink = 1;
                        break;
                    case 7:
                        a.reverse = 1;
                        break;
                    case 9:
                        a.strike = 1;
                        break;
                    case 21:
                        a.underline = 2;
                        break;
                    case 22:
                        a.bold = 0;
                        break;
                    case 23:
                        a.italic = 0;
                        break;
                    case 24:
                        a.underline = 0;
                        break;
                    case 25:
                        a.blink = 0;
                        break;
                    case 27:
                        a.reverse = 0;
                        break;
                    case 29:
                        a.strike = 0;
                        break;
                    case 39:
                        pen.fg = Color{};
                        break;
                    case 49:
                        pen.bg = Color{};
                        break;
                    default:
                        return false;
                }
            }
        }
        pen_ = pen;
        pen_cell_.style = pen_;
        pen_stale_ = true;
        return true;
    }

    bool pen_stale() const {
        return pen_stale_;
    }

    // Gives the core the pen that apply_sgr kept from it, as SGRs of at
    // most 16 arguments each; its pen callbacks then set what pen_ holds.
    void sync_pen(const char* before, std::size_t n) {
        pen_stale_ = false;
        // One write with what comes before, which a sequence follows in the
        // same write, as in the core path.
        sync_buf_.assign(before, n);
        char buf[96];
        std::size_t len = 0;
        auto put = [&](const char* s) {
            while (*s != 0) buf[len++] = *s++;
        };
        auto num = [&](unsigned v) {
            buf[len++] = ';';
            if (v >= 100) buf[len++] = static_cast<char>('0' + v / 100);
            if (v >= 10) buf[len++] = static_cast<char>('0' + v / 10 % 10);
            buf[len++] = static_cast<char>('0' + v % 10);
        };
        const Attrs& a = pen_.attrs;
        put("\x1b[0");
        if (a.bold) num(1);
        if (a.italic) num(3);
        if (a.underline == 1) num(4);
        if (a.underline == 2) num(21);
        if (a.underline == 3) put(";4:3");
        if (a.blink) num(5);
        if (a.reverse) num(7);
        if (a.strike) num(9);
        if (a.font != 0) num(10 + a.font);
        put("m");
        if (pen_.fg.kind != Color::Kind::Default || pen_.bg.kind != Color::Kind::Default) {
            put("\x1b[39");
            for (int k = 0; k < 2; ++k) {
                const Color& c = k == 0 ? pen_.fg : pen_.bg;
                if (c.kind == Color::Kind::Indexed) {
                    num(k == 0 ? 38 : 48);
                    num(5);
                    num(c.index());
                } else if (c.kind == Color::Kind::Rgb) {
                    num(k == 0 ? 38 : 48);
                    num(2);
                    num(c.r);
                    num(c.g);
                    num(c.b);
                }
            }
            put("m");
        }
        sync_buf_.append(buf, len);
        write_core(sync_buf_.data(), sync_buf_.size());
    }

    int settermprop(VTermProp prop, const VTermValue* val) {
        if (prop != VTERM_PROP_ALTSCREEN) return 1;  // title, cursor shape etc.: not kept
        if (val->boolean) {
            // The core erases the alternate screen right after this.
            if (!alt_active_) alt_.reset(cols_, rows_);
            alt_active_ = true;
            cur_ = &alt_;
        } else if (alt_active_) {
            alt_active_ = false;
            cur_ = &primary_;
            alt_.lines = {};  // freed: its content is erased on every entry anyway
            alt_.n = 0;
        }
        return 1;
    }

    int on_resize(int rows, int cols, VTermPos* delta) {
        VTermPos cur;
        vterm_state_get_cursorpos(state_, &cur);
        const int old_rows = rows_;
        rows_ = static_cast<std::uint16_t>(rows);
        cols_ = static_cast<std::uint16_t>(cols);

        if (alt_active_) {
            resize_buffer(alt_, cols, rows);
            resize_buffer(primary_, cols, rows);
            return 1;
        }
        Buffer& buf = primary_;
        buf.straighten();
        if (rows < old_rows) {
            // Keep the cursor's line and every non-blank line below it: the
            // lines above go to the scrollback, the blank ones below are cut.
            int keep_to = old_rows;  // one past the last line to keep
            while (keep_to > rows && keep_to - 1 != cur.row &&
                   line_is_blank(buf.lines[keep_to - 1]))
                --keep_to;
            const int shift = keep_to - rows;
            if (shift > 0) {
                for (int r = 0; r < shift; ++r) save_line(buf.lines[r]);
                buf.lines.erase(buf.lines.begin(), buf.lines.begin() + shift);
                buf.n = static_cast<int>(buf.lines.size());
                delta->row -= shift;
            }
        }
        resize_buffer(buf, cols, rows);
        if (rows > old_rows) {
            // Take lines back from the scrollback onto the top of the screen.
            const int gap = rows - old_rows;
            int taken = 0;
            std::vector<Line> restored;
            while (taken < gap) {
                Line line = blank_line(cols);
                if (!restore_line(line)) break;
                restored.push_back(std::move(line));
                ++taken;
            }
            if (taken > 0) {
                buf.lines.erase(buf.lines.end() - taken, buf.lines.end());
                buf.lines.insert(buf.lines.begin(), std::make_move_iterator(restored.rbegin()),
                                 std::make_move_iterator(restored.rend()));
                delta->row += taken;
            }
        }
        return 1;
    }

    static bool line_is_blank(const Line& line) {
        return std::all_of(line.cells.begin(), line.cells.end(),
                           [](const Cell& c) { return c.ch == 0 && c.width == 1; });
    }

    static void resize_buffer(Buffer& buf, int cols, int rows) {
        buf.straighten();
        buf.lines.resize(rows, blank_line(cols));
        buf.n = rows;
        for (Line& ln : buf.lines) {
            ln.cells.resize(cols);
            ln.extent = std::min(ln.extent, cols);
            std::erase_if(ln.marks, [&](const Mark& m) { return m.col >= cols; });
            repair_at(ln, cols - 1);
        }
    }

    // --- trampolines ---

    static Impl* self(void* user) {
        return static_cast<Impl*>(user);
    }
    static void on_output(const char* s, std::size_t len, void* user) {
        auto& out = self(user)->replies_.bytes;
        out.insert(out.end(), s, s + len);
    }

    static const VTermStateCallbacks kCallbacks;

    std::uint16_t cols_;
    std::uint16_t rows_;
    VTerm* vt_ = nullptr;
    VTermState* state_ = nullptr;
    ReplyCollector replies_;
    // What the core's last glyphs were: how many since put_run asked, and
    // where the last one went.
    int puts_ = 0;
    VTermPos put_at_{};
    int put_cols_ = 0;  // its width on a normal line, 0 on another
    bool put_protect_ = false;
    Style pen_;
    Cell pen_cell_;           // pen_ as a cell, copied whole for each character
    bool pen_stale_ = false;  // the core's pen lags behind pen_ (apply_sgr)
    // How many cells the grid wrote ahead of the core on the cursor's line
    // (put_run, put_text), and the last character of them.
    int lag_ = 0;
    struct {
        char bytes[4];
        std::uint8_t len;
        std::uint8_t width;
        Style style;
    } ahead_{};
    std::string sync_buf_;
    std::string ended_buf_;
    Buffer primary_;
    Buffer alt_;
    Buffer* cur_ = &primary_;  // the live screen: primary_ or alt_
    bool alt_active_ = false;
    std::vector<SavedLine> sb_;
    std::size_t sb_start_ = 0;
    std::size_t sb_count_ = 0;
    std::vector<Line> scratch_;
};

// Defined outside the class so that the trampolines see Impl complete.
const VTermStateCallbacks GridSurface::Impl::kCallbacks = {
    .putglyph = [](VTermGlyphInfo* info, VTermPos pos,
                   void* user) { return self(user)->putglyph(info, pos); },
    .movecursor = nullptr,
    .scrollrect = [](VTermRect rect, int downward, int rightward,
                     void* user) { return self(user)->scrollrect(rect, downward, rightward); },
    .moverect = [](VTermRect dest, VTermRect src,
                   void* user) { return self(user)->moverect(dest, src); },
    .erase = [](VTermRect rect, int selective,
                void* user) { return self(user)->erase(rect, selective); },
    .initpen = nullptr,
    .setpenattr = [](VTermAttr attr, VTermValue* val,
                     void* user) { return self(user)->setpenattr(attr, val); },
    .settermprop = [](VTermProp prop, VTermValue* val,
                      void* user) { return self(user)->settermprop(prop, val); },
    .bell = nullptr,
    .resize = [](int rows, int cols, VTermPos* delta,
                 void* user) { return self(user)->on_resize(rows, cols, delta); },
    // Double-width and double-height lines are refused: neither the
    // snapshot nor the page could show them, so those lines stay normal.
    .setlineinfo = nullptr,
};

GridSurface::GridSurface(std::uint16_t cols, std::uint16_t rows, TextPath path)
    : impl_(std::make_unique<Impl>(clamp_size(cols, kMinCols, kMaxCols),
                                   clamp_size(rows, kMinRows, kMaxRows), path)) {}
GridSurface::~GridSurface() = default;
GridSurface::GridSurface(GridSurface&&) noexcept = default;
GridSurface& GridSurface::operator=(GridSurface&&) noexcept = default;

void GridSurface::feed(std::span<const std::uint8_t> bytes) {
    impl_->feed(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
void GridSurface::feed(std::string_view bytes) {
    impl_->feed(bytes.data(), bytes.size());
}

void GridSurface::resize(std::uint16_t cols, std::uint16_t rows) {
    impl_->resize(clamp_size(cols, kMinCols, kMaxCols), clamp_size(rows, kMinRows, kMaxRows));
}

std::vector<std::uint8_t> GridSurface::take_replies() {
    return impl_->take_replies();
}
std::string GridSurface::tail_text(std::size_t n) const {
    return impl_->tail_text(n);
}
std::uint16_t GridSurface::cols() const {
    return impl_->cols();
}
std::uint16_t GridSurface::rows() const {
    return impl_->rows();
}
CursorPos GridSurface::cursor() const {
    return impl_->cursor();
}
bool GridSurface::alt_screen() const {
    return impl_->alt_screen();
}
std::span<const Cell> GridSurface::line(std::uint16_t row) const {
    return impl_->line(row);
}
std::u32string_view GridSurface::combining(std::uint16_t row, std::uint16_t col) const {
    return impl_->combining(row, col);
}
std::size_t GridSurface::scrollback_size() const {
    return impl_->scrollback_size();
}
std::string GridSurface::scrollback_text(std::size_t index) const {
    return impl_->scrollback_text(index);
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace vornish::core
