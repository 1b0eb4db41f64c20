// Native dialogs. Their waits block only the calling worker: the dialog itself
// runs on the main thread without a nested loop, so the main thread and the
// worker pool (which grows past a blocked worker) keep serving timers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fw/app.hpp"

namespace fw {

struct SaveDialog {
    std::string default_name;
    // Its native window, when it has one, becomes the dialog's parent.
    std::optional<Window> parent;
};

class Dialogs : public Facility {
public:
    std::string name() const override { return "dialog"; }
    // Shows a save dialog and waits for the user: the chosen path (file-system
    // bytes), or none when cancelled. Not on the main thread.
    virtual Result<std::optional<std::string>> save_file(const SaveDialog& d) = 0;
};

// The GTK file chooser; answers an error on any other backend.
std::shared_ptr<Dialogs> make_gtk_dialogs();

}  // namespace fw
