#pragma once
// The guard in front of libvterm's input: a grid's feeds go through it to
// the core, which misreads some output cut between writes and some
// sequences (see feed and write). It follows the bytes as the core's parser
// does, far enough to hand them on safely, and finds the runs of plain ASCII
// the grid may write itself.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vornish/core/grid.hpp"

namespace vornish::core {

// Core is the grid that owns the core and derives from InputGuard<Core>. It
// gives the guard write_core(p, n), which hands bytes to the core (after
// bringing it up to what the grid wrote ahead of it), and
// write_core_before_control(p, n), which hands them on with a NUL after
// them (see write_last); put_run(p, n, whole) and put_text(p, n), which
// write a run of plain ASCII or a text call with UTF-8 themselves and return
// how much of it they wrote; simple_char(p, n), the length of a character
// put_text takes; bound_restored_cursor(), called after the core has
// restored a saved cursor; apply_sgr(args, n), which takes an SGR into the
// grid's pen without the core, or returns false; and pen_stale() and
// sync_pen(p, n), which writes p[0, n) and then gives the core the grid's
// pen, before it sees a sequence.
template <class Core>
class InputGuard {
public:
    explicit InputGuard(GridSurface::TextPath path) : path_(path) {}

    // The core decodes each write on its own: a UTF-8 character split
    // between two writes is dropped, and so is a broken one (a lead byte cut
    // short by the next character) when the byte that breaks it comes in the
    // next write; within one write it becomes U+FFFD. And it keeps an
    // unfinished DCS or OSC string as a pointer into the write, so a string
    // split between writes is read from freed memory. So an unfinished
    // character, a broken one just before it, an ESC or a string at the end
    // of a feed is held back and written with the next feed.
    void feed(const char* p, std::size_t n) {
        if (!held_.empty()) {
            std::string joined = std::exchange(held_, {});
            joined.append(p, n);
            write_up_to_held(joined.data(), joined.size());
            return;
        }
        write_up_to_held(p, n);
    }

protected:
    // The core's REP (CSI Ps b) repeats the last glyph by its width, so
    // before any glyph or after a zero-width one it loops forever. The
    // sequences are followed here as the core's parser follows them, far
    // enough to find REP; one with nothing to repeat gets a final the core
    // ignores. DECALN fills the screen through the glyph callback without
    // changing what REP repeats or moving the cursor, so it is written on
    // its own and leaves glyph_width_ as it was. A string longer
    // than kMaxHeld, or one the core would misread, is dropped whole, its
    // controls aside, wherever it ends.
    // Returns how much of p went to the core: the rest is an unfinished
    // string.
    std::size_t write(const char* p, std::size_t n) {
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        std::size_t start = 0;
        std::size_t esc_at = kNone;  // the last ESC in p
        std::size_t str_at = kNone;  // where the open string starts in p
        // Whether p[i - 1] was text the core's current text call goes on
        // with: a run of printable characters can be written here only
        // where the core starts a call of its own.
        bool in_text = false;
        // Where the last text call started, and where it ended when an ESC
        // ended it (see write_last).
        std::size_t call_from = kNone;
        std::size_t call_end = kNone;
        for (std::size_t i = 0; i < n; ++i) {
            if (scan_ == Scan::Ground) {  // text and controls: on to the next ESC
                while (i < n) {
                    const auto c = static_cast<unsigned char>(p[i]);
                    // Where the run of printable ASCII at p[i] ends, once known.
                    std::size_t end = i;
                    if (!in_text && (is_printable(c) || c >= 0x80) && text_is_plain() &&
                        !m_.single_shift && !m_.pending[m_.gl] && utf8_left_ == 0) {
                        // Both decoders the core may take it through are
                        // settled and stay so: the grid writes it.
                        std::size_t ascii = 0;
                        const std::size_t len = plain_text(p + i, n - i, ascii);
                        end = i + ascii;
                        if (len != 0) {
                            if (i > start) core().write_core(p + start, i - start);
                            start = i + core().put_text(p + i, len);
                            in_text = true;
                            call_from = i;
                            call_risky_ = false;
                            call_ = Call::None;
                            call_left_ = 0;
                            i += len;
                            continue;
                        }
                    }
                    if (is_printable(c)) {
                        if (end == i) end = i + 1;
                        while (end < n && is_printable(static_cast<unsigned char>(p[end]))) ++end;
                        if (!in_text) {
                            // Only what follows the run may be a C1 character.
                            if (core().pen_stale() && end < n &&
                                static_cast<unsigned char>(p[end]) >= 0x80)
                                pen_before_text(p, start, i, n);
                            text_call_starts(c);
                            call_from = i;
                            if (end - i >= kRunMin && text_is_plain() && !m_.pending[m_.gl]) {
                                if (i > start) core().write_core(p + start, i - start);
                                // Whether the core's text call ends with the run.
                                const bool whole =
                                    end == n || static_cast<unsigned char>(p[end]) < 0x80;
                                start = i + core().put_run(p + i, end - i, whole);
                            }
                        }
                        in_text = true;
                        call_left_ = 0;
                        i = end;
                        continue;
                    }
                    if (c == 0x1b) {
                        const std::size_t after = whole_csi(p, i, n);
                        if (in_text) {
                            text_call_ends();
                            call_end = i;
                        }
                        in_text = false;
                        if (after != i && path_ == GridSurface::TextPath::Fast &&
                            p[after - 1] == 'm' && seq_leaders_ == 0 && seq_inters_ == 0 &&
                            !m_.origin) {
                            // What comes before takes the pen as it was;
                            // when nothing does, the core is not disturbed.
                            // Its write ends where the core path's goes on
                            // with the sequence.
                            if (i > start)
                                write_last(p, start, i, call_end == i ? call_from : kNone);
                            start = i;
                            if (set_pen()) {
                                start = i = after;
                                continue;
                            }
                        }
                        if (core().pen_stale()) {
                            // The core reads its pen on a save, a query and
                            // the like: it gets ours before any sequence.
                            core().sync_pen(p + start, i - start);
                            start = i;
                        }
                        if (after == i) break;  // followed byte by byte below
                        i = after;
                        if (restored_) {
                            restored_ = false;
                            core().write_core(p + start, i - start);
                            start = i;
                            core().bound_restored_cursor();
                        }
                        continue;
                    }
                    if (c >= 0x80) {  // UTF-8
                        if (!in_text) {
                            if (core().pen_stale()) pen_before_text(p, start, i, n);
                            text_call_starts(c);
                            call_from = i;
                        }
                        in_text = true;
                        text_call_takes(c);
                    } else {
                        if (in_text) text_call_ends();
                        in_text = false;
                        if (c < 0x20) shift(c);
                    }
                    ++i;
                }
                if (i == n) break;
                if (in_text) {
                    text_call_ends();
                    call_end = i;
                }
                in_text = false;
            } else if (scan_ == Scan::CsiArgs && !str_dropped_ && csi_arg0_done_) {
                // The arguments of a colour change are most of its bytes:
                // digits, and separators while the core has room for more.
                while (i < n) {
                    const auto b = static_cast<unsigned char>(p[i]);
                    if (b >= '0' && b <= '9') {
                        ++i;
                    } else if ((b == ';' || b == ':') && csi_args_ < kMaxCsiArgs) {
                        ++csi_args_;
                        ++i;
                    } else {
                        break;
                    }
                }
                str_at = kNone;
                if (i == n) break;
            }
            const auto b = static_cast<unsigned char>(p[i]);
            const Scan was = scan_;
            if (str_dropped_) before_byte_ = m_;
            const Found found = scan(b);
            if (b == 0x1b) {
                esc_at = i;
                before_esc_ = m_;
            }
            const bool in_str = scan_ == Scan::Str || scan_ == Scan::StrEsc;
            const bool was_str = was == Scan::Str || was == Scan::StrEsc;
            // ESC P or ESC ] inside a string starts another.
            const bool opened = in_str && (!was_str || (was == Scan::StrEsc && scan_ == Scan::Str));
            if (str_dropped_) {
                if (in_str && !opened) {
                    if (b < 0x20 && b != 0x1b && b != 0x07) core().write_core(p + i, 1);
                    start = i + 1;
                    continue;
                }
                str_dropped_ = false;
                start = i + 1;
                if (b == 0x1b || b == 0x18 || b == 0x1a || scan_ == Scan::Ground) {
                    if (b == 0x1b)
                        start = i;
                    else
                        m_ = before_byte_;  // dropped: the core never acts on it
                    continue;
                }
                // Another sequence took over: its ESC was dropped with the string.
                core().write_core("\x1b", 1);
                esc_at = kNone;
                start = i;
            }
            if (in_str) {
                // One taking over an open string is held from where that one starts.
                if (opened && str_at == kNone) {
                    str_at = esc_at != kNone ? esc_at : i;
                    str_len_ = 0;
                    // A control between the ESC and the byte that opens the
                    // string goes with the string when it is dropped.
                    before_str_ = str_at == esc_at ? before_esc_ : m_;
                }
                // After an ESC in a string, a control or NUL makes the core
                // take the terminator's length as -1 and read past the write.
                const bool broken = was == Scan::StrEsc && scan_ == Scan::StrEsc;
                if (++str_len_ > kMaxHeld || broken) {
                    if (str_at != kNone)
                        write_last(p, start, str_at, call_end == str_at ? call_from : kNone);
                    core().write_core("\x18", 1);  // CAN: whatever the core was in ends
                    m_ = before_str_;
                    if (broken && b != 0 && b != 0x7f) {
                        core().write_core(p + i, 1);
                        shift(b);
                    }
                    str_dropped_ = true;
                    str_at = kNone;
                    start = i + 1;
                }
                continue;
            }
            str_at = kNone;
            if (found == Found::Nothing) continue;
            // The glyphs before it decide.
            core().write_core(p + start, i - start);
            start = i + 1;
            if (found == Found::TooManyArgs) {
                core().write_core("\x18", 1);  // CAN: the rest is text
            } else if (found == Found::Rep) {
                core().write_core(glyph_width_ > 0 ? p + i : "z", 1);
            } else if (found == Found::Restore) {
                core().write_core(p + i, 1);
                core().bound_restored_cursor();
            } else {  // ESC 8: DECALN or DECRC
                const int width = glyph_width_;
                core().write_core(p + i, 1);
                glyph_width_ = width;
                core().bound_restored_cursor();
            }
        }
        const bool ends_in_text = in_text;
        if (in_text) text_call_ends();
        if (str_at != kNone) {
            write_last(p, start, str_at, call_end == str_at ? call_from : kNone);
            // Scanned again from where it starts.
            scan_ = p[str_at] == 0x1b ? Scan::Ground : Scan::Esc;
            m_ = before_str_;
            return str_at;
        }
        write_last(p, start, n, ends_in_text ? call_from : kNone);
        return n;
    }

    // A character the core decodes as a C1 control takes a width of -1:
    // it moves the cursor back, off the line from the first column, and the
    // core leaves it there until a sequence bounds it. An SGR that gives the
    // core the grid's pen after it would bound it where the core path's
    // output has no sequence, so the pen goes to the core before a text call
    // at p[i] that may hold such a character: U+0080 to U+009F, of a 0xC2
    // in the call or one still waiting in a decoder. Between the two bytes
    // may come FE and FF, which the decoder takes as a U+FFFD of their own
    // and goes on waiting.
    void pen_before_text(const char* p, std::size_t& start, std::size_t i, std::size_t n) {
        auto waiting = [&] {
            return utf8_left_ != 0 || m_.single_shift ||
                   std::count(m_.pending.begin(), m_.pending.end(), true) != 0;
        };
        bool after_c2 = false;  // a 0xC2 in the call waits for its second byte
        for (std::size_t k = i; k < n; ++k) {
            const auto b = static_cast<unsigned char>(p[k]);
            if (b < 0x20 || b == 0x7f) return;  // where the call ends
            if (b >= 0xfe) continue;
            if (b >= 0x80 && b <= 0x9f && (after_c2 || waiting())) {
                core().sync_pen(p + start, i - start);
                start = i;
                return;
            }
            after_c2 = b == 0xc2;
        }
    }

    // Hands p[from, to) to the core as the end of a write; a text call that
    // began at p[call_from] runs up to `to`, or call_from is kNone. The core
    // decodes a text call into at most as many characters as the write has
    // bytes left, but one that begins with a broken character waiting in its
    // decoder decodes to one more (the U+FFFD) when every byte after it
    // makes a character: the core then writes past its buffer (the last
    // character comes out as whatever was there), or the rest makes a call
    // of its own. Such a call is ended by a NUL, which the core passes over,
    // as a control after it in the same write would end it.
    void write_last(const char* p, std::size_t from, std::size_t to, std::size_t call_from) {
        if (!call_risky_ || call_from == static_cast<std::size_t>(-1) || call_from >= to) {
            core().write_core(p + from, to - from);
            return;
        }
        call_from = std::max(call_from, from);
        // What comes before the call ends with a control or a sequence.
        if (call_from > from) core().write_core(p + from, call_from - from);
        core().write_core_before_control(p + call_from, to - call_from);
    }

    // The core's modes that decide how printable ASCII lands (see scan).
    struct Modes {
        bool insert = false;
        bool origin = false;
        std::uint8_t gl = 0;        // the set shifted in, G0..G3
        bool single_shift = false;  // one may still wait for the next character
        bool protect = false;       // DECSCA
        std::array<bool, 4> utf8_sets{true, true, true, true};  // still the default UTF-8
        std::array<bool, 4> pending{};  // a broken UTF-8 character may wait in that set
        std::array<bool, 4> ascii_sets{true, true, true, true};  // maps ASCII to itself
    };
    Modes m_;
    // How many cells the core's last glyph takes, as the grid sets it when
    // glyphs land: what the core's REP repeats must have a width, and a
    // glyph that reaches the end of its line leaves the core's cursor on
    // its first cell with a wrap due (see wrap_due_only_at_end).
    int glyph_width_ = 0;

private:
    Core& core() { return static_cast<Core&>(*this); }

    void write_up_to_held(const char* p, std::size_t n) {
        std::size_t cut = n;
        while (cut > 0 && n - cut < kMaxHeld) {
            if (p[cut - 1] == '\x1b') {
                --cut;
                continue;
            }
            const std::size_t tail = unfinished_tail(p, cut);
            if (tail == 0) break;
            cut -= tail;
        }
        // Only a long run of lead bytes or ESCs gets here; it goes out as it is.
        if (n - cut >= kMaxHeld) cut = n;
        const std::size_t took = write(p, cut);
        held_.assign(p + took, n - took);
    }

    // Where the core's parser is: after an ESC, in the three parts of a CSI,
    // in a DCS or OSC string, or after an ESC inside one.
    enum class Scan : std::uint8_t { Ground, Esc, CsiLeader, CsiArgs, CsiInter, Str, StrEsc };
    enum class Found : std::uint8_t { Nothing, Rep, Final8, TooManyArgs, Restore };
    // The core keeps 16 CSI arguments and writes past them when there are more.
    static constexpr int kMaxCsiArgs = 16;

    // One byte of the sequence follower: the final of a REP, of an ESC
    // sequence that may be DECALN, or the separator of one argument too many.
    // Controls run inside a sequence without ending it, NUL and DEL are
    // skipped. It also keeps the core's modes that decide how printable
    // characters land (see text_is_plain).
    Found scan(unsigned char b) {
        if (b == 0x18 || b == 0x1a) {  // CAN, SUB: any sequence is cancelled
            scan_ = Scan::Ground;
            return Found::Nothing;
        }
        if (b == 0x1b) {
            scan_ = scan_ == Scan::Str ? Scan::StrEsc : Scan::Esc;
            seq_inter_ = 0;
            seq_inters_ = 0;
            return Found::Nothing;
        }
        if (b == 0x07 && scan_ == Scan::Str) {
            scan_ = Scan::Ground;
            return Found::Nothing;
        }
        if (b < 0x20) {
            shift(b);
            return Found::Nothing;
        }
        if (b == 0x7f) return Found::Nothing;
        switch (scan_) {
            case Scan::Ground:
                return Found::Nothing;
            case Scan::StrEsc:
                if (b == '\\') {
                    scan_ = Scan::Ground;
                    return Found::Nothing;
                }
                [[fallthrough]];
            case Scan::Esc:
                // 0x40..0x5f make a C1 control whatever came between, and
                // three of those start a sequence of their own.
                if (b >= 0x40 && b <= 0x5f) {
                    scan_ = b == '['               ? Scan::CsiLeader
                            : b == ']' || b == 'P' ? Scan::Str
                                                   : Scan::Ground;
                    csi_args_ = 1;
                    if (scan_ == Scan::CsiLeader) {
                        seq_leader_ = 0;
                        seq_leaders_ = 0;
                        csi_arg0_ = 0;
                        csi_arg0_digits_ = false;
                        csi_arg0_done_ = false;
                    } else if (scan_ == Scan::Ground && seq_inters_ > 0) {
                        escape_done(b);
                    } else if (b == 'N' || b == 'O') {  // SS2, SS3
                        m_.single_shift = true;
                    }
                    return Found::Nothing;
                }
                if (b >= 0x20 && b <= 0x2f) {  // an intermediate
                    scan_ = Scan::Esc;
                    if (seq_inters_++ == 0) seq_inter_ = b;
                    return Found::Nothing;
                }
                if (b >= 0x30 && b <= 0x7e) {
                    scan_ = Scan::Ground;
                    escape_done(b);
                    return b == '8' ? Found::Final8 : Found::Nothing;
                }
                scan_ = Scan::Esc;  // ignored, the ESC still waits
                return Found::Nothing;
            case Scan::CsiLeader:
                if (b >= 0x3c && b <= 0x3f) {
                    if (seq_leaders_++ == 0) seq_leader_ = b;
                    return Found::Nothing;
                }
                scan_ = Scan::CsiArgs;
                seq_inters_ = 0;
                [[fallthrough]];
            case Scan::CsiArgs:
                if (b >= '0' && b <= '9') {
                    if (!csi_arg0_done_) {
                        // The core's arithmetic: a long that wraps, seen
                        // through its 31-bit mask.
                        csi_arg0_ = csi_arg0_ * 10 + (b - '0');
                        csi_arg0_digits_ = true;
                    }
                    return Found::Nothing;
                }
                if (b == ';' || b == ':') {
                    csi_arg0_done_ = true;
                    if (++csi_args_ <= kMaxCsiArgs) return Found::Nothing;
                    scan_ = Scan::Ground;
                    return Found::TooManyArgs;
                }
                csi_arg0_done_ = true;
                scan_ = Scan::CsiInter;
                [[fallthrough]];
            case Scan::CsiInter:
                if (b >= 0x20 && b <= 0x2f) {
                    if (seq_inters_++ == 0) seq_inter_ = b;
                    return Found::Nothing;
                }
                // A final dispatches, anything else ends the sequence unused.
                // Only REP has the final b, with or without a leader.
                scan_ = Scan::Ground;
                if (b >= 0x40 && b <= 0x7e && csi_done(b)) return Found::Restore;
                return b == 'b' ? Found::Rep : Found::Nothing;
            case Scan::Str:
                return Found::Nothing;
        }
        return Found::Nothing;
    }

    // A whole CSI sequence at p[i] that the core simply dispatches, taken
    // in one go: the index after its final, or i when it is to be followed
    // byte by byte (a REP, too many arguments, a control or anything else
    // out of the ordinary inside, or the end of the write first). Follows
    // it as scan would.
    std::size_t whole_csi(const char* p, std::size_t i, std::size_t n) {
        std::size_t j = i + 2;
        if (j >= n || p[i + 1] != '[') return i;
        auto at = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
        unsigned char leader = 0;
        int leaders = 0;
        for (; j < n && at(j) >= 0x3c && at(j) <= 0x3f; ++j)
            if (leaders++ == 0) leader = at(j);
        // The arguments, each as set_pen takes it (-1 for a missing one; past
        // kBigArg a number only has to stay there), and the first one as the
        // core reads it, in its own arithmetic.
        const char* q = p + j;
        const char* const end = p + n;
        auto digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
        std::uint64_t arg0 = 0;
        const bool digits = q != end && digit(*q);
        int args = 1;
        bool sub = false;
        bool big = false;
        for (;;) {
            int v = -1;
            const Digits run = end - q >= 8 ? digits_at(q) : Digits{};
            if (run.len < 8) {
                // Up to seven digits, read at once: no branch per digit.
                if (run.len != 0) {
                    if (args == 1) arg0 = run.value;
                    v = static_cast<int>(std::min<std::uint64_t>(run.value, kBigArg));
                    q += run.len;
                }
            } else if (q != end && digit(*q)) {
                v = 0;
                do {
                    const int d = *q - '0';
                    if (args == 1) arg0 = arg0 * 10 + static_cast<unsigned>(d);
                    if (v < kBigArg) v = v * 10 + d;
                } while (++q != end && digit(*q));
                v = std::min(v, kBigArg);
            }
            big |= v >= kBigArg;
            csi_vals_[args - 1] = v;
            if (q == end || (*q != ';' && *q != ':')) break;
            sub |= *q == ':';
            ++q;
            if (++args > kMaxCsiArgs) return i;
        }
        csi_big_ = big;
        csi_sub_ = sub;
        j = static_cast<std::size_t>(q - p);
        unsigned char inter = 0;
        int inters = 0;
        for (; j < n && at(j) >= 0x20 && at(j) <= 0x2f; ++j)
            if (inters++ == 0) inter = at(j);
        if (j >= n || at(j) < 0x40 || at(j) > 0x7e || at(j) == 'b') return i;
        seq_leader_ = leader;
        seq_leaders_ = leaders;
        seq_inter_ = inter;
        seq_inters_ = inters;
        csi_arg0_ = arg0;
        csi_arg0_digits_ = digits;
        csi_arg0_done_ = true;
        csi_args_ = args;
        restored_ = csi_done(at(j));
        return j + 1;
    }

    // The digits that begin the eight bytes at p: how many there are before
    // the first byte that is not one (8 when all are, as when p is not read
    // at all), and for 1 to 7 of them the number they make.
    struct Digits {
        std::size_t len = 8;
        std::uint64_t value = 0;
    };
    static Digits digits_at(const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // A byte is a digit when it is 0x30 to 0x39: with 0x30 flipped off,
        // below 10. Its top bit is set here when it is not one; the low
        // seven bits plus 0x76 stay inside the byte.
        const std::uint64_t t = w ^ 0x3030303030303030u;
        const std::uint64_t not_digit =
            (((t & 0x7F7F7F7F7F7F7F7Fu) + 0x7676767676767676u) | t) & 0x8080808080808080u;
        Digits d;
        if (not_digit == 0) return d;
        d.len = static_cast<std::size_t>(std::countr_zero(not_digit)) / 8;
        if (d.len == 0) return d;
        // The digits moved to the top of the word, under zeros that count
        // as leading zeros, and summed pairwise, in pairs of pairs, and so on.
        std::uint64_t x = (t & 0x0F0F0F0F0F0F0F0Fu) << (8 * (8 - d.len));
        x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFu;
        x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFu;
        d.value = (x * 10000 + (x >> 32)) & 0xFFFFFFFFu;
        return d;
    }

    // The arguments of the SGR that whole_csi passed over, handed to the
    // grid's pen when they are all of the common forms; false leaves the
    // sequence to the core.
    bool set_pen() {
        if (csi_sub_ || csi_big_) return false;
        return core().apply_sgr(csi_vals_.data(), csi_args_);
    }

    // --- the core's modes that decide how printable characters land ---
    //
    // Followed from the sequences exactly as the core acts on them: the
    // insert and origin modes, which character set is shifted in, which
    // sets map ASCII to itself (the default UTF-8 and US-ASCII do; DEC line
    // drawing and the UK set do not) and whether a single shift may still
    // wait. A full reset puts them back.

    // SO and SI shift G1 and G0 in, wherever they come.
    void shift(unsigned char c) {
        if (c == 0x0e) m_.gl = 1;
        if (c == 0x0f) m_.gl = 0;
    }

    // An ESC sequence with its final `b`; seq_inter_ is its first
    // intermediate, if any.
    void escape_done(unsigned char b) {
        if (seq_inters_ == 0) {
            if (b == 'c') {  // RIS
                m_ = Modes{};
            } else if (b == 'n') {  // LS2
                m_.gl = 2;
            } else if (b == 'o') {  // LS3
                m_.gl = 3;
            }
        } else if (seq_inters_ == 1 && seq_inter_ >= '(' && seq_inter_ <= '+') {
            // Designations the core knows, all of sets without a decoder
            // state; it ignores the others.
            const int set = seq_inter_ - '(';
            if (b == 'B' || b == '0' || b == 'A') {
                m_.ascii_sets[set] = b == 'B';
                m_.utf8_sets[set] = false;
                m_.pending[set] = false;
            }
        }
    }

    // A CSI sequence with its final `b`. For these the core looks at the
    // first argument only, and takes one leader or intermediate at most.
    // True for one that restores the saved cursor.
    bool csi_done(unsigned char b) {
        const std::uint64_t arg = csi_arg0_ & 0x7FFFFFFFu;
        const bool missing = !csi_arg0_digits_ || arg == 0x7FFFFFFFu;
        if ((b == 'h' || b == 'l') && seq_inters_ == 0 && !missing) {
            const bool on = b == 'h';
            const bool dec = seq_leaders_ == 1 && seq_leader_ == '?';
            if (seq_leaders_ == 0 && arg == 4) m_.insert = on;  // IRM
            if (dec && arg == 6) m_.origin = on;                // DECOM
            return dec && !on && (arg == 1048 || arg == 1049);
        } else if (b == 'q' && seq_leaders_ == 0 && seq_inters_ == 1 && seq_inter_ == '"') {
            // DECSCA
            if (missing || arg == 0 || arg == 2) m_.protect = false;
            if (!missing && arg == 1) m_.protect = true;
        }
        return false;
    }

    // Printable ASCII lands one cell each, left to right, as put_run
    // writes it.
    bool text_is_plain() const {
        return path_ == GridSurface::TextPath::Fast && !m_.insert && !m_.origin &&
               m_.ascii_sets[m_.gl];
    }

    static bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

    // Where the run of printable ASCII at q ends. Sixteen bytes are looked
    // at together: words end at unforeseeable places, and a test per byte
    // is mispredicted at each end.
    static const char* printable_end(const char* q, const char* end) {
#if defined(__SSE2__)
        while (end - q >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            // Moved up by 0x60, the printable bytes are exactly those below
            // -33 as signed bytes.
            const __m128i t = _mm_add_epi8(v, _mm_set1_epi8(0x60));
            const auto printable =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(t, _mm_set1_epi8(-33))));
            if (printable != 0xFFFF) return q + std::countr_zero(~printable);
            q += 16;
        }
#endif
        while (q != end && is_printable(static_cast<unsigned char>(*q))) ++q;
        return q;
    }

    static bool is_continuation(char b) {
        return (static_cast<unsigned char>(b) & 0xC0) == 0x80;
    }

    // The length the core's decoder gives a sequence by its first byte: it
    // still takes the old five- and six-byte forms, and FE/FF wait for the
    // next byte.
    static std::size_t utf8_length(char lead) {
        const auto b = static_cast<unsigned char>(lead);
        if (b < 0xC0) return 1;
        if (b < 0xE0) return 2;
        if (b < 0xF0) return 3;
        if (b < 0xF8) return 4;
        if (b < 0xFC) return 5;
        if (b < 0xFE) return 6;
        return 2;
    }

    // The length of an unfinished UTF-8 character at the end of p[0..n).
    static std::size_t unfinished_tail(const char* p, std::size_t n) {
        for (std::size_t i = 1; i <= 5 && i <= n; ++i) {
            const char b = p[n - i];
            if (is_continuation(b)) continue;
            return utf8_length(b) > i ? i : 0;
        }
        return 0;
    }

    // Which decoder of the core a text call goes through, so that put_run
    // knows whether a broken UTF-8 character may still wait in the one of
    // the set shifted in (the core decodes text starting with ASCII through
    // that set, other text through a decoder of its own).
    void text_call_starts(unsigned char c) {
        if (m_.single_shift) {
            // The first character goes through the shifted set, the rest
            // starts a call of its own: not followed, the sets' decoders are
            // taken as unsettled until a call of their own.
            m_.pending = {true, true, true, true};
            utf8_left_ = kUnknown;
            call_ = Call::Other;
            call_risky_ = true;
            if (c < 0x80) m_.single_shift = false;  // ASCII surely takes the shift
            call_left_ = 0;
        } else if (c < 0x80) {
            call_ = m_.utf8_sets[m_.gl] ? Call::ShiftedUtf8 : Call::ShiftedAscii;
            call_left_ = 0;
            call_risky_ = call_ == Call::ShiftedUtf8 && m_.pending[m_.gl];
        } else {
            call_ = Call::Utf8;
            call_left_ = utf8_left_;
            call_risky_ = utf8_left_ != 0;
        }
    }

    // A byte from 0x80 on in the call, followed as the core's UTF-8 decoder
    // counts the bytes a character still needs.
    void text_call_takes(unsigned char c) {
        if (call_ == Call::ShiftedAscii) {
            // That set stops here; the core goes on with its own.
            call_ = Call::Utf8;
            call_left_ = utf8_left_;
            call_risky_ |= utf8_left_ != 0;
        }
        if (call_ == Call::ShiftedUtf8 || call_ == Call::Utf8) {
            if (c < 0xc0) {
                if (call_left_ > 0) --call_left_;  // unknown stays unknown
            } else if (c < 0xfe) {
                call_left_ = c < 0xe0 ? 1 : c < 0xf0 ? 2 : c < 0xf8 ? 3 : c < 0xfc ? 4 : 5;
            }  // FE and FF leave the count as it is
        }
    }

    void text_call_ends() {
        if (call_ == Call::ShiftedUtf8) m_.pending[m_.gl] = call_left_ != 0;
        if (call_ == Call::Utf8) utf8_left_ = call_left_;
        call_ = Call::None;
    }

    // The text call at p[0, n) when the grid can write all of it itself:
    // printable ASCII and well-formed UTF-8 characters of one or two cells
    // that combine with nothing, up to a control or the end; 0 otherwise.
    // `ascii` is how long the run of printable ASCII it starts with is, so
    // that the caller need not look at those bytes again.
    std::size_t plain_text(const char* p, std::size_t n, std::size_t& ascii) const {
        const char* const end = p + n;
        const char* q = printable_end(p, end);
        ascii = static_cast<std::size_t>(q - p);
        if (q == end || static_cast<unsigned char>(*q) < 0x80) return 0;  // no UTF-8
        while (q != end) {
            if (static_cast<unsigned char>(*q) < 0x80) {
                if (!is_printable(static_cast<unsigned char>(*q))) break;
                q = printable_end(q, end);
                continue;
            }
            const std::size_t len = Core::simple_char(q, static_cast<std::size_t>(end - q));
            if (len == 0) return 0;
            q += len;
        }
        return static_cast<std::size_t>(q - p);
    }

    static constexpr std::size_t kMaxHeld = 4096;
    // Shorter runs of printable ASCII are cheaper for the core to write.
    static constexpr std::size_t kRunMin = 4;
    std::string held_;  // the unwritten end of the last feed
    // The sequence follower of write().
    Scan scan_ = Scan::Ground;
    int csi_args_ = 0;
    std::size_t str_len_ = 0;   // of the open string
    bool str_dropped_ = false;  // the open string is too long for the core
    GridSurface::TextPath path_;
    // The modes before the string being held: of a string that is dropped
    // the core sees only what is written of it after the drop.
    Modes before_str_;
    Modes before_esc_;       // before the last ESC followed byte by byte
    Modes before_byte_;      // before the byte that ends a dropped string
    bool restored_ = false;  // whole_csi passed over a cursor restore
    enum class Call : std::uint8_t { None, ShiftedUtf8, ShiftedAscii, Utf8, Other };
    Call call_ = Call::None;  // the text call being walked, and what its
    int call_left_ = 0;       // UTF-8 decoder still needs
    // Whether it began with a broken character that may still wait in its
    // decoder (see write_last).
    bool call_risky_ = false;
    // What the core's own UTF-8 decoder (for text that starts from 0x80 on)
    // still needs of a character; a full reset leaves it as it is.
    static constexpr int kUnknown = -1;
    int utf8_left_ = 0;
    // The sequence being followed: its first leader and intermediate, how
    // many of each, and the core's first CSI argument.
    unsigned char seq_leader_ = 0;
    unsigned char seq_inter_ = 0;
    int seq_leaders_ = 0;
    int seq_inters_ = 0;
    std::uint64_t csi_arg0_ = 0;
    // All arguments of the last whole CSI, capped at kBigArg, and whether
    // any was a sub-parameter.
    static constexpr int kBigArg = 10000;
    std::array<int, kMaxCsiArgs> csi_vals_{};
    bool csi_sub_ = false;
    bool csi_big_ = false;
    bool csi_arg0_digits_ = false;
    bool csi_arg0_done_ = true;
};

}  // namespace vornish::core
