/*
 * Draws the program icon with cairo at any pixel size and hands it to GTK. draw_icon paints a
 * rounded square with a gradient and two strokes on a 64-unit grid scaled to the size.
 * set_window_icons renders six sizes into one list, sets that list on the window and as the
 * default, then drops its own references.
 */
#include "platform/gtk/window_icon.hpp"

#include <initializer_list>

namespace brackwen::shell {

namespace {

// All coordinates are in 64ths of `size`: at size 32, s is 0.5, so the corner radius r is 7 and
// the strokes are 3 pixels wide.
GdkPixbuf* draw_icon(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    double s = size / 64.0;
    double r = 14 * s;
    cairo_new_sub_path(cr);
    // The four arcs run clockwise from the top-right corner, each centred r in from two edges, so
    // closing the path gives a rounded square.
    cairo_arc(cr, size - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, size - r, size - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, size - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, size);
    cairo_pattern_add_color_stop_rgb(fill, 0, 0x18 / 255.0, 0x1c / 255.0, 0x26 / 255.0);
    cairo_pattern_add_color_stop_rgb(fill, 1, 0x0b / 255.0, 0x0d / 255.0, 0x12 / 255.0);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, 6 * s);
    cairo_set_source_rgb(cr, 0x38 / 255.0, 0xbd / 255.0, 0xf8 / 255.0);
    cairo_move_to(cr, 17 * s, 21 * s);
    cairo_line_to(cr, 29 * s, 32 * s);
    cairo_line_to(cr, 17 * s, 43 * s);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0xe6 / 255.0, 0xe9 / 255.0, 0xf0 / 255.0);
    cairo_move_to(cr, 34 * s, 44 * s);
    cairo_line_to(cr, 47 * s, 44 * s);
    cairo_stroke(cr);
    cairo_destroy(cr);
    // The pixels are copied out before the surface is freed, and the caller owns the returned
    // pixbuf's reference.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return pixbuf;
}

} // namespace

void set_window_icons(GtkWindow* window) {
    GList* icons = nullptr;
    for (int size : {16, 32, 48, 64, 128, 256}) icons = g_list_append(icons, draw_icon(size));
    gtk_window_set_icon_list(window, icons);
    gtk_window_set_default_icon_list(icons);
    // GTK keeps its own references to the icon list, so unreffing each pixbuf and freeing the list
    // here leaves the icons held by GTK alone.
    g_list_free_full(icons, g_object_unref);
}

} // namespace brackwen::shell
