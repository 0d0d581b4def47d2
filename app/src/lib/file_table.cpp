/*
 * Turns a page's request path into a decompressed body with a content type, using a sorted table
 * of Brotli data. serve_path cleans the path through percent_decode, then asks FileTable::get for
 * one candidate key after another. The first body found goes to content_type_for, which weighs the
 * leading bytes against the extension of the key that answered. Failures travel as empty
 * optionals, and no state is kept between requests.
 */
#include "lib/file_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vornish::app {

std::optional<std::string> FileTable::get(std::string_view path) const {
    auto it = std::lower_bound(
        files_.begin(), files_.end(), path,
        [](const EmbeddedFile& f, std::string_view p) { return std::string_view(f.path) < p; });
    // lower_bound yields the first path not less than the wanted one, which may be another file:
    // asking for "/b" among "/a" and "/c" lands on "/c".
    if (it == files_.end() || std::string_view(it->path) != path) return std::nullopt;

    // Decompressed afresh for every request; nothing is kept.
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    std::array<uint8_t, 16384> buf;
    const uint8_t* next_in = it->data;
    std::size_t avail_in = it->size;
    BrotliDecoderResult r;
    // The whole input is offered at once, so only a full buffer asks for another pass: 40000 bytes
    // come out as 16384, 16384 and 7232. A request for more input means truncated data and ends
    // the loop.
    do {
        uint8_t* next_out = buf.data();
        std::size_t avail_out = buf.size();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // Truncated or corrupt data, or bytes after the stream's end: missing.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

// The lead byte sets how many continuation bytes must follow. For E2 82 41, E2 needs two, 82 fits
// and 41 does not, so the result is one U+FFFD followed by "A".
std::string utf8_replace_invalid(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
    // and nothing past it is read.
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && static_cast<unsigned char>(s[k]) >= lo &&
               static_cast<unsigned char>(s[k]) <= hi;
    };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t need = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // The second byte's range is narrowed to refuse overlong forms (after E0 and F0),
            // surrogates (after ED) and values above U+10FFFF (after F4).
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5 upwards can't start a sequence; each is
            // replaced singly.
            out += kReplacement;
            ++i;
            continue;
        }
        // Maximal valid prefix: one U+FFFD for it, then go on after it.
        std::size_t k = i + 1;
        bool ok = cont(k, lo, hi);
        if (ok) ++k;
        for (std::size_t n = 1; ok && n < need; ++n) {
            ok = cont(k);
            if (ok) ++k;
        }
        if (ok) {
            out.append(s.substr(i, k - i));
        } else {
            out += kReplacement;
        }
        // k stops at the byte that broke the sequence, so that byte is examined again as a
        // possible lead. It is at least i + 1, so the loop advances.
        i = k;
    }
    return out;
}

// Bytes are collected first and checked as UTF-8 only at the end, because one character may span
// several escapes: "%C3%A9" is valid only as a pair. A "%" without two hex digits after it stays
// as it is, and "+" is not turned into a space.
std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string raw;
    raw.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hex(s[i + 1]), l = hex(s[i + 2]);
            if (h >= 0 && l >= 0) {
                raw += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        raw += s[i];
    }
    return utf8_replace_invalid(raw);
}

namespace {

// Only `s` is folded, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

// What the bytes themselves tell; empty when they tell nothing specific.
std::string_view sniff(std::string_view b) {
    auto at = [&](std::string_view sig, std::size_t off = 0) {
        return b.size() >= off + sig.size() && b.substr(off, sig.size()) == sig;
    };
    if (at("wOF2")) return "font/woff2";
    if (at("wOFF")) return "font/woff";
    // The explicit length keeps the zero bytes, which would otherwise end the literal early.
    if (at(std::string_view("\0\1\0\0", 4)) || at("true")) return "font/ttf";
    if (at("OTTO")) return "font/otf";
    if (at("ttcf")) return "font/collection";
    if (at("\x89PNG\r\n\x1a\n")) return "image/png";
    if (at("\xFF\xD8\xFF")) return "image/jpeg";
    if (at("GIF87a") || at("GIF89a")) return "image/gif";
    // RIFF is a container shared with other formats, so the form name at offset 8 decides.
    if (at("RIFF") && at("WEBP", 8)) return "image/webp";
    if (at(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
    if (at("%PDF-")) return "application/pdf";
    if (at(std::string_view("\0asm", 4))) return "application/wasm";
    std::string_view t = b;
    if (t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
    while (!t.empty() &&
           (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r' || t[0] == '\f'))
        t.remove_prefix(1);
    for (std::string_view tag :
         {"<!doctype html", "<html", "<head", "<body", "<script", "<iframe", "<title"}) {
        // The tag name must end here, or "<header>" would pass for "<head".
        if (starts_with_ci(t, tag) && t.size() > tag.size() &&
            (t[tag.size()] == ' ' || t[tag.size()] == '>' || t[tag.size()] == '\n' ||
             t[tag.size()] == '\t' || t[tag.size()] == '\r'))
            return "text/html";
    }
    return {};
}

// Only the part after the last slash is searched, so the dot in "/v1.2/readme" gives no extension.
// The result refers to static text and outlives `path`.
std::string_view by_extension(std::string_view path) {
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot + 1));
    for (auto& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
        {"html", "text/html"},       {"htm", "text/html"},
        {"css", "text/css"},         {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"json", "application/json"},
        {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
        {"svg", "image/svg+xml"},    {"txt", "text/plain"},
        {"xml", "application/xml"},  {"wasm", "application/wasm"},
        {"woff2", "font/woff2"},     {"woff", "font/woff"},
        {"ttf", "font/ttf"},         {"otf", "font/otf"},
        {"png", "image/png"},        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
        {"webp", "image/webp"},      {"ico", "image/x-icon"},
    };
    for (auto& [e, type] : kTable)
        if (e == ext) return type;
    return {};
}

// Bytes from 0x80 up don't count as binary, so UTF-8 text passes; an empty body counts as text
// too.
bool looks_binary(std::string_view b) {
    for (unsigned char c : b.substr(0, 512))
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return true;
    return false;
}

}  // namespace

std::string content_type_for(std::string_view path, std::string_view body) {
    auto ext = by_extension(path);
    if (ext == "image/svg+xml") return std::string(ext);
    if (auto s = sniff(body); !s.empty()) return std::string(s);
    if (!ext.empty()) return std::string(ext);
    return looks_binary(body) ? "application/octet-stream" : "text/plain";
}

std::optional<ServedFile> serve_path(const FileTable& table, std::string_view request_path) {
    std::string_view p = request_path;
    // This slash goes before decoding, so a final "%2F" survives as part of the name.
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string decoded = percent_decode(p);
    std::string_view d = decoded;
    if (!d.empty() && d.front() == '/') d.remove_prefix(1);
    std::string name = d.empty() ? std::string("index.html") : std::string(d);

    // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and "/index.html". Because of the
    // last one, an unknown path gets the index document, even where a script or image was asked
    // for.
    const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                      "/index.html"};
    for (const auto& key : candidates) {
        if (auto body = table.get(key)) {
            ServedFile f{key, std::move(*body), {}};
            // The type is worked out after the move, so it must read f.body; `body` no longer
            // holds the text.
            f.content_type = content_type_for(key, f.body);
            return f;
        }
    }
    return std::nullopt;
}

}  // namespace vornish::app
