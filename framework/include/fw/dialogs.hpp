// Native dialogs. Their waits block only the calling worker: the dialog itself
// runs on the main thread without a nested loop, so the main thread and the
// worker pool (which grows past a blocked worker) keep serving timers.
#pragma once

#include <functional>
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

// A message box. `buttons` is "Ok", "OkCancel" or "YesNo"; the answer is the
// chosen button's name ("Ok", "Cancel", "Yes", "No"), closing it counts as the
// last button. With "OkCancel", `ok_label` and `cancel_label` replace the two
// buttons' own texts and are then the answers too ("Install" / "Later").
// Without a parent the box is attached to no window and holds none of them up.
struct MessageDialog {
    std::string message;
    std::string title;
    std::string kind = "info";  // "info", "warning" or "error"
    std::string buttons = "Ok";
    std::optional<Window> parent;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

class Dialogs : public Facility {
  public:
    std::string name() const override { return "dialog"; }
    // "plugin:dialog|message" with `message`, `title`, `kind` and `buttons`,
    // parented to the calling window; answers the chosen button.
    bool handle(const std::string& command, Invoke& inv) override;
    // Shows the message box on the main thread and returns at once, from any
    // thread; `done` gets the answer on the main thread once the user has chosen.
    virtual void show_message(const MessageDialog& d, std::function<void(Result<std::string>)> done);
    // Shows a save dialog and waits for the user: the chosen path (file-system
    // bytes), or none when cancelled. Not on the main thread.
    virtual Result<std::optional<std::string>> save_file(const SaveDialog& d) = 0;
};

// The GTK dialogs are made by fw::gtk::make_dialogs() (fw/gtk.hpp).

}  // namespace fw
