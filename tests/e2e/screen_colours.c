/* Takes a screenshot of the X display's root window and prints, for each colour given as
 * RRGGBB, the fraction of pixels that have exactly that colour; RRGGBB~N counts the pixels
 * within N of it in every channel (two image decoders may round a colour differently).
 *   screen_colours 1d2b4a e8832e~2   ->   "1d2b4a 0.5731\ne8832e~2 0.0312\n" */
#include <gdk/gdk.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  gdk_init(&argc, &argv);
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!shot) {
    fprintf(stderr, "screen_colours: no screenshot\n");
    return 1;
  }
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  for (int i = 1; i < argc; ++i) {
    char* end = NULL;
    const unsigned long c = strtoul(argv[i], &end, 16);
    const int tol = end && *end == '~' ? atoi(end + 1) : 0;
    const int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
    long hits = 0;
    for (int y = 0; y < h; ++y) {
      const guchar* row = px + (long)y * stride;
      for (int x = 0; x < w; ++x) {
        const guchar* p = row + x * channels;
        if (abs(p[0] - r) <= tol && abs(p[1] - g) <= tol && abs(p[2] - b) <= tol) ++hits;
      }
    }
    printf("%s %.4f\n", argv[i], (double)hits / ((double)w * h));
  }
  g_object_unref(shot);
  return 0;
}
