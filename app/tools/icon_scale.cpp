// Build step: writes the application icon at one more size for the icon
// theme, scaled down from the largest icon picture.
//   vornish-icon-scale <source.png> <size> <out.png>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vornish-icon-scale <source.png> <size> <out.png>\n");
        return 2;
    }
    int size = std::atoi(argv[2]);
    if (size <= 0) {
        std::fprintf(stderr, "vornish-icon-scale: bad size %s\n", argv[2]);
        return 2;
    }
    GError* err = nullptr;
    GdkPixbuf* src = gdk_pixbuf_new_from_file(argv[1], &err);
    if (!src) {
        std::fprintf(stderr, "vornish-icon-scale: %s: %s\n", argv[1], err->message);
        return 1;
    }
    GdkPixbuf* out = gdk_pixbuf_scale_simple(src, size, size, GDK_INTERP_HYPER);
    bool ok = out && gdk_pixbuf_save(out, argv[3], "png", &err, nullptr);
    if (!ok)
        std::fprintf(stderr, "vornish-icon-scale: %s: %s\n", argv[3],
                     err ? err->message : "scaling failed");
    if (out) g_object_unref(out);
    g_object_unref(src);
    return ok ? 0 : 1;
}
