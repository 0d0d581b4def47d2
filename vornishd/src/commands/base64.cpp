/*
 * Decodes base64 text four characters at a time through a 256-entry lookup table built at compile
 * time. Each group is gathered into 24 bits, from which one to three bytes are taken. Input in any
 * but the canonical form gives nullopt, never a partial result; empty text gives an empty vector.
 */
#include "commands/base64.hpp"

#include <array>

namespace vornish::daemon {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    // -1 marks every byte outside the alphabet. That includes '=', so padding anywhere but at the
    // very end fails the lookup.
    for (auto& v : t) v = -1;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t acc = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            if (k >= 4 - pad) {
                // Padding counts as six zero bits: "TWE=" gives 0x4D6100, hence 0x4D 0x61, while
                // "TWF=" gives 0x4D6140 and is refused.
                acc <<= 6;
                continue;
            }
            std::int8_t v = kTable[static_cast<unsigned char>(text[i + k])];
            if (v < 0) return std::nullopt;
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
        }
        // Bits that carry no data must be zero, so every byte string has one spelling.
        if (pad == 1 && (acc & 0xFF) != 0) return std::nullopt;
        if (pad == 2 && (acc & 0xFFFF) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(acc >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(acc >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(acc));
    }
    return out;
}

}  // namespace vornish::daemon
