// A message box of another process read as a screen reader reads it: through
// the accessibility bus (AT-SPI), which the test starts on its private session
// bus.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace hosttest {

// The accessibility bus launcher on the session bus, stopped with the object.
class AccessibilityBus {
  public:
    AccessibilityBus();
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

struct ShownBox {
    std::string name;                  // GTK's: the kind of box ("Information")
    std::vector<std::string> texts;    // its labels, in tree order
    std::vector<std::string> buttons;  // its push buttons' names, in tree order
};

// The message boxes (alerts and dialogs) of `pid` that hold push buttons.
std::vector<ShownBox> boxes_of(pid_t pid);

// Presses the first button named `name` in those boxes; false when none is found.
bool press_button(pid_t pid, const std::string& name);

}  // namespace hosttest
