/*
 * Models global shortcuts in memory: registration fails for combinations marked as taken and
 * succeeds for the rest, while simulated presses and releases go to deliver().
 */
#include <algorithm>

#include "fw/shortcuts.hpp"

namespace fw {

void ModelShortcuts::set_taken_elsewhere(const Shortcut& s, bool taken) {
    // Erased first, so marking a shortcut twice leaves one entry.
    std::erase(taken_, s);
    if (taken) taken_.push_back(s);
}

void ModelShortcuts::native_register(const Shortcut& s, const ShortcutInfo&, ShortcutDone done) {
    if (std::find(taken_.begin(), taken_.end(), s) != taken_.end()) {
        // done runs before this method returns, on both outcomes.
        done(Error(shortcut_label(s) + " is already taken by another program"));
        return;
    }
    grabbed_.push_back(s);
    done(ok());
}

void ModelShortcuts::press(const Shortcut& s, uint32_t time) { deliver({s, ShortcutEvent::State::Pressed, time}); }

void ModelShortcuts::release(const Shortcut& s, uint32_t time) { deliver({s, ShortcutEvent::State::Released, time}); }

std::shared_ptr<ModelShortcuts> make_model_shortcuts() { return std::make_shared<ModelShortcuts>(); }

}  // namespace fw
