// The embedded front-end files and how a page request is answered from them.
#pragma once

#include "lib/embedded_files.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornish::app {

class FileTable {
public:
    // `files` must be sorted by path and outlive the table (program data).
    FileTable() = default;
    explicit FileTable(std::span<const EmbeddedFile> files) : files_(files) {}

    // The decompressed bytes of the file at exactly `path`, or nothing when
    // there is none or its data does not decompress.
    std::optional<std::string> get(std::string_view path) const;
    std::span<const EmbeddedFile> entries() const { return files_; }
    // No content-security policy is configured, so no hashes are ever used.
    std::vector<std::string> script_hashes(std::string_view) const { return {}; }

private:
    std::span<const EmbeddedFile> files_;
};

struct ServedFile {
    std::string path;  // the table key that answered ("/index.html")
    std::string body;  // decompressed
    std::string content_type;
};

// Answers one page request path (without query): drops one trailing "/",
// percent-decodes (invalid UTF-8 replaced), drops one leading "/", then tries
// "/p", "/p.html", "/p/index.html" and "/index.html". Nothing only when even
// the index document is missing.
std::optional<ServedFile> serve_path(const FileTable& table, std::string_view request_path);

// Percent-decoding with invalid UTF-8 turned into U+FFFD.
std::string percent_decode(std::string_view s);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view s);

// The content type: recognised from the bytes first; the extension decides
// when the bytes say nothing or only plain text, and always for SVG.
std::string content_type_for(std::string_view path, std::string_view body);

}  // namespace vornish::app
