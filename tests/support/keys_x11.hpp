// The X side of the shortcut tests: keys pressed through XTest by their
// position on the keyboard, a combination held by another client, and the
// host's windows inside the window manager's frames with the input focus.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace keystest {

struct ClientWindow {
    unsigned long xid = 0;
    std::string title;
    int width = 0, height = 0;
    bool viewable = false;
    bool focused = false;  // the input focus is on it or inside it
    // _NET_WM_USER_TIME, read where _NET_WM_USER_TIME_WINDOW points; none when unset.
    std::optional<unsigned long> user_time;
};

class Keyboard {
  public:
    Keyboard();
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    bool ok() const { return display_ != nullptr; }
    // The key code at an XKB position name ("AB01": the key right of left Shift), 0 if none.
    unsigned keycode_at(const std::string& position);
    // The keysym name the key at `position` types without modifiers on the current layout.
    std::string types_at(const std::string& position);
    // Alt and Shift held (left keys), the key at `position` pressed and released.
    void press_alt_shift(const std::string& position);
    // The same in two halves, for a combination held down meanwhile.
    void hold_alt_shift(const std::string& position);
    void release_alt_shift(const std::string& position);
    // A passive grab of Alt+Shift+<position> on the root window, as another program makes it.
    bool grab_alt_shift(const std::string& position);
    // A key press that reached this client's grab since the last call.
    bool grabbed_press_seen();
    // The server's time now, from a property change on a window of this client.
    unsigned long server_time();
    // From now on, the _NET_ACTIVE_WINDOW requests that clients send to the root are kept.
    void watch_activations();
    // The timestamps of the activation requests kept so far for `xid`, in order.
    std::vector<unsigned long> activation_times(unsigned long xid);
    // The window holding the input focus now.
    unsigned long focus();
    // A window manager says it runs (_NET_SUPPORTING_WM_CHECK on the root).
    bool window_manager_running();
    // Every client window of `pid` at any depth, titled, in tree order.
    std::vector<ClientWindow> windows_of(pid_t pid);

  private:
    struct _XDisplay* display_ = nullptr;
    // Reads every queued event: presses on this client's grabs, activation requests.
    void pump();
    unsigned long own_ = 0;
    int presses_ = 0;
    std::vector<std::pair<unsigned long, unsigned long>> activations_;  // window, time
};

// Runs `setxkbmap -layout <layout> [-variant <variant>]` on the display; true on success.
bool set_layout(const std::string& layout, const std::string& variant = "");

}  // namespace keystest
