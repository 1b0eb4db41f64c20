// The message-box command, portable: argument checks and the answer.
#include "fw/dialogs.hpp"

namespace fw {

void Dialogs::show_message(const MessageDialog&, std::function<void(Result<std::string>)> done) {
    done(Error("message dialogs are not available on this backend"));
}

bool Dialogs::handle(const std::string& command, Invoke& inv) {
    if (command != "message") return false;
    auto text = [&](const char* key, std::string fallback) -> Result<std::string> {
        const Json& v = inv.args.value(key, Json());
        if (v.is_null()) return fallback;
        if (!v.is_string()) return Error(std::string("invalid type for ") + key + ": expected a string");
        return v.get<std::string>();
    };
    MessageDialog d;
    auto message = text("message", "");
    auto title = text("title", inv.app.valid() ? inv.app.context().config.product_name : "");
    auto kind = text("kind", "info");
    auto buttons = text("buttons", "Ok");
    for (auto* r : {&message, &title, &kind, &buttons}) {
        if (!r->ok()) {
            inv.resolver.reject(r->error().text);
            return true;
        }
    }
    d.message = *message;
    d.title = *title;
    d.kind = *kind;
    d.buttons = *buttons;
    if (d.kind != "info" && d.kind != "warning" && d.kind != "error") {
        inv.resolver.reject("invalid dialog kind: " + d.kind);
        return true;
    }
    if (d.buttons != "Ok" && d.buttons != "OkCancel" && d.buttons != "YesNo") {
        inv.resolver.reject("invalid dialog buttons: " + d.buttons);
        return true;
    }
    d.parent = inv.window;
    show_message(d,
                 [resolver = inv.resolver](Result<std::string> answer) mutable { resolver.settle(std::move(answer)); });
    return true;
}

}  // namespace fw
