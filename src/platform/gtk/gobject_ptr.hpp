#pragma once

// Owning pointers for GLib objects: one reference each, dropped with the
// pointer, so no path (an early return, a throw) leaks one or frees one twice.

#include <glib-object.h>

#include <memory>

namespace brackwen::shell {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Takes over a reference the caller owns (a `_new` or `_finish` result).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

} // namespace brackwen::shell
