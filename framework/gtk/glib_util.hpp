// Two GLib chores of the backend done once: a callable run once on the main
// loop's idle, and an owner of a GObject reference.
#pragma once

#include <glib-object.h>

#include <type_traits>
#include <utility>

namespace fw::gtk {

// Runs `fn` once when the main loop next gets to it; callable from any thread.
// The source owns the callable and destroys it after the run, on the loop's thread.
template <class Fn>
void idle_once(Fn&& fn, int priority = G_PRIORITY_DEFAULT) {
    using Held = std::decay_t<Fn>;
    g_idle_add_full(
        priority,
        [](gpointer p) -> gboolean {
            (*static_cast<Held*>(p))();
            return G_SOURCE_REMOVE;
        },
        new Held(std::forward<Fn>(fn)), [](gpointer p) { delete static_cast<Held*>(p); });
}

// One reference to a GObject, dropped when the owner goes unless released.
template <class T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    explicit GObjectPtr(T* p) : p_(p) {}
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    GObjectPtr(GObjectPtr&& o) noexcept : p_(o.release()) {}
    GObjectPtr& operator=(GObjectPtr&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~GObjectPtr() { reset(); }

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The reference is the caller's from now on.
    T* release() { return std::exchange(p_, nullptr); }
    void reset(T* p = nullptr) {
        if (T* old = std::exchange(p_, p)) g_object_unref(old);
    }

  private:
    T* p_ = nullptr;
};

}  // namespace fw::gtk
