// What the user could see of the host's windows: every window of the process
// at any depth (unmanaged ones, and clients inside a window manager's frames),
// in root coordinates, and the root's own pixels.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace hosttest {

struct SeenWindow {
    unsigned long xid = 0;
    int x = 0, y = 0, width = 0, height = 0;  // root coordinates
    bool mapped = false;                      // viewable
    bool unmanaged = false;                   // override-redirect
    bool skip_taskbar = false, skip_pager = false;
    bool maximized = false;  // both _NET_WM_STATE_MAXIMIZED_*
};

// What a capture of a window shows.
enum class Looks { Nothing, Bare, Background, Page };

class Viewer {
  public:
    Viewer();
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    bool ok() const { return display_ != nullptr; }
    int width() const;
    int height() const;
    std::vector<SeenWindow> windows_of(pid_t pid);
    // Bare: a corner still shows the black screen; Background: all of it is
    // `bg_rgb`; Page: something else is drawn; Nothing: not viewable.
    Looks looks(unsigned long xid, unsigned bg_rgb);
    // True when every pixel of the screen outside `keep` is black.
    bool black_outside(const SeenWindow& keep);
    // From now on, windows mapped on the root are reported to this viewer.
    void watch_maps();
    // Waits up to `timeout_ms` for a managed window at least `min_width` wide
    // to be mapped on the root and takes its picture at once, before anything
    // else is asked of the server: whether it shows just one colour then, or
    // nothing when no such window was mapped.
    std::optional<bool> flat_at_map(int min_width, int timeout_ms);

  private:
    struct _XDisplay* display_ = nullptr;
};

// The processes under `root` whose name begins with `prefix`.
std::vector<pid_t> children_named(pid_t root, const std::string& prefix);
// How many threads of `pid` have `part` in their name.
int threads_named(pid_t pid, const std::string& part);

}  // namespace hosttest
