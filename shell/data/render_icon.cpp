// Build tool: draws the SVG icon as a square PNG of the given size, through
// gdk-pixbuf's SVG loader (librsvg).
//   render_icon ICON.svg SIZE OUT.png

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: render_icon ICON.svg SIZE OUT.png\n");
    return 2;
  }
  const int size = std::atoi(argv[2]);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
  if (pixbuf == nullptr || !gdk_pixbuf_save(pixbuf, argv[3], "png", &error, nullptr)) {
    std::fprintf(stderr, "render_icon: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  g_object_unref(pixbuf);
  return 0;
}
