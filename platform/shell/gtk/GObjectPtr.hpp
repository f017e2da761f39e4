#pragma once

// One reference to a GObject where g_autoptr cannot hold it: a member, an
// element of a container, an object that outlives the scope that made it.

#include <glib-object.h>

#include <memory>

namespace platform::shell::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace platform::shell::gtk
