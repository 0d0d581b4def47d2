/*
 * Checks how request paths are matched to entries of a table of Brotli-compressed files, and what
 * body and content type come back. The fixture compresses a few small files in memory, sorts them
 * by path and gives the table pointers into its own strings. Tests then compare serve_path, which
 * falls back to other keys, with get, which takes a key exactly as stored. The last test runs the
 * same calls on the table built into the program.
 */
#include "lib/embedded_files.hpp"
#include "lib/file_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vornish::app;

namespace {

// len goes in as the capacity of the buffer and comes back as the compressed size, so the string
// must be cut to it afterwards or trailing zero bytes would count as data.
std::string brotli(const std::string& in) {
    std::size_t len = BrotliEncoderMaxCompressedSize(in.size()) + 16;
    std::string out(len, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                      reinterpret_cast<const uint8_t*>(in.data()), &len,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(len);
    return out;
}

// A small front end, compressed like the build does it; "/broken.js" holds
// bytes that are not a Brotli stream.
struct Fixture {
    // Owns the bytes that files points into. It must not change once files is filled, and a copied
    // Fixture would still point into the original's strings.
    std::vector<std::pair<std::string, std::string>> blobs;
    std::vector<EmbeddedFile> files;

    explicit Fixture(bool with_index = true) {
        // The font entry needs its explicit length of 8: it contains zero bytes, and a plain
        // literal would end after the first four characters.
        std::vector<std::pair<std::string, std::string>> plain = {
            {"/assets/app.js", "export const x = 1;\n"},
            {"/assets/font.bin", std::string("wOF2\0\1\0\0", 8)},
            {"/assets/style.css", "body{margin:0}"},
            {"/caf\xC3\xA9.txt", "menu"},
            {"/docs.html", "<!doctype html><title>docs</title>"},
            {"/guide/index.html", "<!doctype html><title>guide</title>"},
            {"/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
            {"/page.txt", "<!DOCTYPE html><p>html in a .txt</p>"},
            {"/\xEF\xBF\xBD.txt", "replacement"},
        };
        if (with_index)
            plain.push_back({"/index.html", "<!doctype html><html lang=\"en\"></html>"});
        for (auto& [k, v] : plain) blobs.push_back({k, brotli(v)});
        blobs.push_back({"/broken.js", "definitely not brotli"});
        // Must run before the pointers are taken, because sorting moves the strings about.
        std::sort(blobs.begin(), blobs.end());
        for (auto& [k, v] : blobs)
            files.push_back(
                {k.c_str(), reinterpret_cast<const unsigned char*>(v.data()), v.size()});
    }
    FileTable table() const { return FileTable({files.data(), files.size()}); }
};

}  // namespace

TEST(Serving, PathsResolveWithFallbacksAndContentTypes) {
    Fixture fx;
    FileTable t = fx.table();
    // key serves twice: as the path expected in the result and as the exact key whose body must
    // match. "/docs" has no entry of its own, so it is expected to land on "/docs.html".
    struct Case {
        const char* request;
        const char* key;
        const char* type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/assets/app.js", "/assets/app.js", "text/javascript"},
        {"/assets/app.js/", "/assets/app.js", "text/javascript"},  // one trailing slash dropped
        {"/assets/style.css", "/assets/style.css", "text/css"},
        {"/docs", "/docs.html", "text/html"},
        {"/guide", "/guide/index.html", "text/html"},
        {"/guide/", "/guide/index.html", "text/html"},
        {"/missing/file.js", "/index.html", "text/html"},
        {"/broken.js", "/index.html", "text/html"},  // fails to decompress: counts as missing
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain"},
        {"/%FF.txt", "/\xEF\xBF\xBD.txt", "text/plain"},  // invalid UTF-8 replaced, not refused
        {"/assets/font.bin", "/assets/font.bin", "font/woff2"},  // the bytes decide first
        {"/page.txt", "/page.txt", "text/html"},  // text/plain by extension loses to sniffed HTML
        {"/logo.svg", "/logo.svg", "image/svg+xml"},
        {"/..%2F..%2Fetc%2Fpasswd", "/index.html", "text/html"},  // only ever the table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto f = serve_path(t, c.request);
        // Stops the test at the first path without a result, since the checks below dereference
        // it.
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->path, c.key);
        EXPECT_EQ(f->content_type, c.type);
        EXPECT_EQ(f->body, t.get(c.key).value());
    }
}

// Without "/index.html" the last fallback is gone, so unknown paths give no result, while "/docs"
// still resolves through its .html entry.
TEST(Serving, OnlyAMissingIndexIsAnError) {
    Fixture fx(false);
    FileTable t = fx.table();
    EXPECT_FALSE(serve_path(t, "/").has_value());
    EXPECT_FALSE(serve_path(t, "/nothing").has_value());
    EXPECT_TRUE(serve_path(t, "/docs").has_value());
    EXPECT_FALSE(t.get("/broken.js").has_value());
    EXPECT_FALSE(t.get("/docs").has_value());  // get itself matches exactly
}

// A truncated but valid prefix such as E2 82 becomes one replacement character. In ED A0 80, A0
// may not follow ED, so each of the three bytes is replaced separately.
TEST(Serving, InvalidUtf8IsReplacedPerMaximalSubpart) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"a\xC0\xAF"
         "b",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},                                                                     // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"x\xE2\x82", "x\xEF\xBF\xBD"},                                            // cut short
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_replace_invalid(c.in), c.out) << c.in;
    // %41 decodes to A, while %zz and the cut-off %4 are not valid escapes and stay as written.
    EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
}

TEST(Serving, TheBuiltInTableServesItsIndexAndEveryFileDecompresses) {
    FileTable t(embedded_files());
    ASSERT_FALSE(t.entries().empty());
    // Compares paths as text by unsigned byte value, so non-ASCII names sort after ASCII ones.
    EXPECT_TRUE(std::is_sorted(t.entries().begin(), t.entries().end(), [](auto& a, auto& b) {
        return std::string_view(a.path) < std::string_view(b.path);
    }));
    for (const auto& f : t.entries()) EXPECT_TRUE(t.get(f.path).has_value()) << f.path;
    auto index = serve_path(t, "/");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->path, "/index.html");
    EXPECT_EQ(index->content_type, "text/html");
    EXPECT_NE(index->body.find("<html"), std::string::npos);
    // 32 by 32 pixels at four bytes each, 4096 bytes.
    EXPECT_EQ(default_icon_rgba().size(), 32u * 32u * 4u);
}
