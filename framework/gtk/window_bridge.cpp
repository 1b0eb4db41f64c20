// The application page's bridge (its messages, and the answers with their
// buffers) and the answer channel of the host's script world in outside pages.
#include <atomic>
#include <utility>

#include "fw/log.hpp"
#include "glib_util.hpp"
#include "window_private.hpp"

namespace fw::gtk {

namespace {

constexpr const char* kBridgeHandler = "__desktop_bridge";
constexpr const char* kWorldHandler = "__desktop_world";

// First in the host's world of an outside page: its one way out, kept before
// any other script of the world runs. The page's own scripts never see it.
constexpr const char* kWorldPostScript =
    "(function(){var h=window.webkit.messageHandlers.__desktop_world;var p=h.postMessage.bind(h);"
    "Object.defineProperty(window,'__desktopPost',{value:function(t){p(String(t));},"
    "writable:false,configurable:false,enumerable:false});})();";

// The answer's buffer is kept for the next answer. A fresh one each time puts a
// large answer beside the argument's own buffer on the C library's heap; when
// both are freed their sum can pass the heap's trim threshold, and the memory
// goes back to the system only to be faulted in again by the next call (a
// 1 MB round trip then took 1.3 to 1.5 times as long, in some rounds and not others).
constexpr size_t kKeptAnswerBuffer = 4u << 20;
std::atomic<std::string*> g_spare_answer{nullptr};

std::string* answer_buffer() {
    if (std::string* s = g_spare_answer.exchange(nullptr)) return s;
    return new std::string();
}

// The engine may let go of the bytes on any thread.
void give_back_answer_buffer(gpointer p) {
    auto* s = static_cast<std::string*>(p);
    if (s->capacity() > kKeptAnswerBuffer) {
        delete s;
        return;
    }
    std::string* none = nullptr;
    if (!g_spare_answer.compare_exchange_strong(none, s)) delete s;
}

// The answer as JSON text the page parses once; the text goes straight into
// an engine string, never through the engine's own JSON reader. From bytes
// with their length: the C-string form measures the text and widens it to
// UTF-16 first (3.5 ms of a 1 MB answer against 0.2 ms); the text is always
// UTF-8, which the bytes form needs.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, bool ok, const Json& value) {
    std::string* text = answer_buffer();
    bridge_text(*text, value, ok ? R"({"ok":true,"v":)" : R"({"ok":false,"v":)", "}");
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(), give_back_answer_buffer, text);
    JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

// A command's answer, as the same JSON text, carried as the engine's error
// text: that is handed over as plain text, where a value is first made an
// engine string, then cloned for the page by the engine's structured-clone
// writer and read back by its reader. For a small answer the UI thread spent
// more on that than on everything else of the call. The page's bridge tells
// the text from an error of the engine's own by its form. The text is always
// UTF-8 without a NUL (the writer escapes control characters), which the
// C-string form needs.
void send_answer(WebKitScriptMessageReply* reply, bool ok, const Json& value) {
    std::string* text = answer_buffer();
    bridge_text(*text, value, ok ? R"({"ok":true,"v":)" : R"({"ok":false,"v":)", "}");
    webkit_script_message_reply_return_error_message(reply, text->c_str());  // copied at once
    give_back_answer_buffer(text);
}

// A page's pending answer. The engine's objects may only be released on the
// main thread; the core may drop an unanswered one anywhere.
struct PendingReply {
    WebKitScriptMessageReply* reply;

    explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { release(); }

    void release() {
        if (!reply) return;
        if (on_gtk_thread()) {
            webkit_script_message_reply_unref(std::exchange(reply, nullptr));
            return;
        }
        idle_once([r = std::exchange(reply, nullptr)] { webkit_script_message_reply_unref(r); });
    }
};

// A message is the page's JSON text of {s, cmd, payload}, parsed once here.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    StatePtr st = state_of(data);
    JSCContext* ctx = jsc_value_get_context(value);
    auto refuse = [&](const std::string& why = kInvalidBridgeMessage) {
        st->message.payload = Json();  // a refused message's payload is not kept
        send_reply(reply, ctx, false, Json(why));
        return TRUE;
    };
    if (st->destroyed || !st->view || !jsc_value_is_string(value)) return refuse();
    // Read into the window's own record: its secret's buffer serves every
    // message. Everything is moved out of it before the command runs, so a
    // message handled in a nested loop finds it free.
    BridgeMessage& msg = st->message;
    {
        gsize size = 0;
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        const char* text = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
        Status accepted =
            text ? accept_bridge_message(text, size, st->secret, msg) : Status(Error(kInvalidBridgeMessage));
        if (bytes) g_bytes_unref(bytes);
        if (!accepted.ok()) {
            if (accepted.error().is(ErrorKind::Denied))
                FW_WARN(kLog, "window {}: dropped a bridge message without the page's secret", st->label);
            else if (accepted.error().is(ErrorKind::TooLarge))
                FW_WARN(kLog, "window {}: refused a bridge message: {}", st->label, accepted.error().text);
            return refuse(accepted.error().text);
        }
    }

    BackendHost* host = st->host.load();
    if (!host) return refuse();
    auto pending = std::make_shared<PendingReply>(reply);
    IncomingInvoke inv;
    inv.command = std::move(*msg.command);
    inv.payload = std::exchange(msg.payload, Json());
    const char* uri = webkit_web_view_get_uri(st->view);
    inv.page_uri = uri ? uri : "";
    inv.reply = [pending, st](bool ok, const Json& v) {
        if (!pending->reply) return;
        if (!st->destroyed) send_answer(pending->reply, ok, v);
        pending->release();
    };
    host->on_invoke(st->label, std::move(inv));
    return TRUE;
}

// A message of the host's world (text only), with the address the main frame
// committed: the engine's active address may already name a page still loading.
gboolean on_world_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    StatePtr st = state_of(data);
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    if (st->destroyed || !st->view || !jsc_value_is_string(value)) return TRUE;
    char* text = jsc_value_to_string(value);
    std::string t = text ? text : "";
    g_free(text);
    if (BackendHost* h = st->host.load()) h->on_world_message(st->label, t, st->committed_uri);
    return TRUE;
}

}  // namespace

void add_script(WebKitUserContentManager* ucm, const std::string& source, const std::string& world) {
    WebKitUserScript* s = world.empty()
                              ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                              : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                 world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
}

Status install_bridges(WebKitUserContentManager* ucm, const StatePtr& st, const WindowConfig& cfg) {
    if (st->app_page) {
        st->secret = random_secret();
        add_script(ucm, bridge_init_script(cfg.label, cfg.label, st->secret));
        // Connected before registering, so no message can slip past.
        connect(ucm, "script-message-with-reply-received::__desktop_bridge", on_bridge_message, st);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler, nullptr))
            return Error("could not register the bridge message handler");
    }
    if (!st->app_page && !cfg.script_world.empty()) {
        st->world = cfg.script_world;
        add_script(ucm, kWorldPostScript, st->world);
        // Registered in the world only: the page's own scripts have no such handler.
        connect(ucm, "script-message-with-reply-received::__desktop_world", on_world_message, st);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kWorldHandler,
                                                                                    st->world.c_str()))
            return Error("could not register the script world's message handler");
    }
    return ok();
}

}  // namespace fw::gtk
