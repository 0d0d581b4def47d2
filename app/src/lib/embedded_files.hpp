// The front-end files compiled into the program (generated at build time).
#pragma once

#include <cstddef>
#include <span>

namespace vornish::app {

// One compressed file: its path in the front-end folder ("/index.html") and
// its Brotli bytes, which live in the program's read-only data.
struct EmbeddedFile {
    const char* path;
    const unsigned char* data;
    std::size_t size;
};

// Sorted by path (byte order).
std::span<const EmbeddedFile> embedded_files();
// The default window icon: 32 x 32 RGBA pixels, rows top to bottom.
std::span<const unsigned char> default_icon_rgba();

}  // namespace vornish::app
