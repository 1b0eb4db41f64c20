// Events for an application page, batched: those of one main-loop turn go to
// the page as the start of one script at the turn's end; a page that is gone by
// then misses them.
#include "glib_util.hpp"
#include "window_private.hpp"

namespace fw::gtk {

void EventBatch::add(uint64_t handler_id, const std::string& message_json) {
    if (js_.empty()) js_ = "window.__DESKTOP_INTERNALS__&&window.__DESKTOP_INTERNALS__.__events([";
    js_ += std::to_string(handler_id);
    js_ += ',';
    js_ += message_json;
    js_ += ',';
    if (scheduled_) return;
    scheduled_ = true;
    idle_once([self = shared_from_this()] {
        self->scheduled_ = false;
        self->flush();
    });
}

void EventBatch::flush() {
    if (js_.empty()) return;
    std::string js = std::move(js_);
    js_.clear();
    if (st_->destroyed || !st_->view) return;
    js += "])";
    webkit_web_view_evaluate_javascript(st_->view, js.data(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

}  // namespace fw::gtk
