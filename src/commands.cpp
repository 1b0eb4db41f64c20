// General window and state commands, and saving a downloaded file.
#include "commands.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <set>

#include "capture_state.hpp"
#include "fw/badge.hpp"
#include "fw/codec.hpp"
#include "fw/dialogs.hpp"
#include "fw/fs.hpp"
#include "fw/log.hpp"
#include "fw/session.hpp"
#include "host.hpp"
#include "lib.hpp"
#include "log_targets.hpp"
#include "shortcuts.hpp"
#include "state.hpp"
#include "tray.hpp"

namespace ivlo {

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Standard alphabet, canonical padding, no white space; trailing bits must be
// zero. Errors name the first offending symbol and its offset.
fw::Result<std::string> decode_base64(std::string_view in) {
    static const auto table = [] {
        std::array<int8_t, 256> t{};
        t.fill(-1);
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
        return t;
    }();
    auto sym = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
    auto bad = [&](size_t i) {
        return fw::Error(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(sym(i)), i));
    };
    size_t rem = in.size() % 4;
    // A lone trailing symbol that is no symbol at all (a newline, say) is named first.
    if (rem == 1 && sym(in.size() - 1) != '=' && table[sym(in.size() - 1)] < 0) return bad(in.size() - 1);
    // Whole groups before the last one, which may carry padding.
    size_t body = in.size() - rem;
    if (rem == 0) body = body >= 4 ? body - 4 : 0;
    std::string out;
    out.reserve(in.size() / 4 * 3 + 3);
    for (size_t g = 0; g < body; g += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            int d = table[sym(g + k)];
            if (d < 0) return bad(g + k);
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out += static_cast<char>(v >> 16);
        out += static_cast<char>((v >> 8) & 0xFF);
        out += static_cast<char>(v & 0xFF);
    }
    // The last group: 2 to 4 symbols, then padding.
    uint32_t morsels[4] = {0, 0, 0, 0};
    size_t n = 0, pads = 0, first_pad = 0;
    unsigned char last = 0;
    for (size_t i = body; i < in.size(); ++i) {
        unsigned char c = sym(i);
        if (c == '=') {
            if (i - body < 2) return bad(i);
            if (pads++ == 0) first_pad = i;
            continue;
        }
        if (pads > 0) return fw::Error(fmt::format("Invalid symbol {}, offset {}.", unsigned('='), first_pad));
        if (table[c] < 0) return bad(i);
        last = c;
        morsels[n++] = static_cast<uint32_t>(table[c]);
    }
    if (!in.empty() && n < 2) return fw::Error(fmt::format("Invalid input length: {}", body + n));
    if ((pads + n) % 4 != 0) return fw::Error("Invalid padding");
    size_t bytes = n * 6 / 8;
    uint32_t v = (morsels[0] << 26) | (morsels[1] << 20) | (morsels[2] << 14) | (morsels[3] << 8);
    uint32_t unused = ~0u >> (bytes * 8);
    if (v & unused)
        return fw::Error(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(last), body + n - 1));
    for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((v >> (24 - 8 * k)) & 0xFF);
    return out;
}

std::string proposed_name(const std::string& default_name) {
    std::string n = default_name;
    for (char& c : n)
        if (c == '/' || c == '\\') c = '-';
    std::string t(trim_space(n));
    return t.empty() ? "download" : t;
}

// The command forms carry the plain token; one that does not open is left out and kept
// in the file. The pages ask often: each stored token's failure is said once per kind.
std::optional<std::string> plain_token_or_log(const fw::App& app, const std::optional<StoredToken>& stored) {
    if (!stored) return std::nullopt;
    auto plain = open_token(app, *stored);
    if (plain.ok()) return std::move(plain).value();
    static std::mutex mu;
    static std::set<std::pair<fw::ErrorKind, std::string>> said;
    bool first;
    {
        std::lock_guard lk(mu);
        first = said.emplace(plain.error().kind, stored->text).second;
    }
    if (first)
        FW_WARN(kLogState, "the stored sign-in token cannot be unprotected ({}); it is left out", plain.error().text);
    return std::nullopt;
}

// Whether `stored` is sealed and opens to `plain`: then it is kept as it is, not sealed anew.
bool opens_to(const fw::App& app, const std::optional<StoredToken>& stored, const std::string& plain) {
    if (!stored || !is_protected_token(stored->text)) return false;
    auto opened = open_token(app, *stored);
    return opened.ok() && *opened == plain;
}

}  // namespace

Body hide_window(const fw::App&, fw::Window& caller) {
    const std::string& label = caller.label();
    if (label == kMainLabel) return Json(nullptr);
    // Pop-out chat and document windows are made anew each time; the floating ones come back.
    bool popout = starts_with(label, "chat-") || starts_with(label, "document-");
    FW_TRY(popout ? caller.close() : caller.hide());
    return Json(nullptr);
}

Body close_capture_window(const fw::App&, fw::Window& caller) {
    if (caller.label() == kMainLabel) return Json(nullptr);
    FW_TRY(caller.hide());
    return Json(nullptr);
}

// The state and badge bodies wait (keyring, disk, session bus): the dispatcher runs them
// on workers, in the order the pages sent them, and answers from there.

// The launcher-entry signal; the tray dot is the dispatcher's main-thread step.
Body set_badge_count(const fw::App& app, int64_t count) {
    if (!app.get_window(kMainLabel)) return Json(nullptr);
    // The entry the deep-link facility installs: the launcher docks put the count on.
    FW_TRY(fw::badge::set_count(fw::xdg::app_desktop_file(app.context().config.identifier), count >= 1 ? count : 0));
    return Json(nullptr);
}

Body set_desktop_state(const fw::App& app, const DesktopStateUpdate& u) {
    // The token is sealed before the sequence, so no lock is held across the keyring's
    // answer. A kept token must still be the one compared when the sequence runs; if it
    // changed meanwhile, the second pass seals the given one.
    for (bool reseal = false;; reseal = true) {
        FW_TRY_ASSIGN(DesktopState before, load_desktop_state(app));
        std::optional<StoredToken> token;
        bool kept = false;
        if (u.refresh_token) {
            if (!reseal && opens_to(app, before.refresh_token, *u.refresh_token)) {
                token = before.refresh_token;
                kept = true;
            } else {
                FW_TRY_ASSIGN(StoredToken sealed, seal_token(app, *u.refresh_token));
                token = std::move(sealed);
            }
        }
        bool raced = false;
        FW_TRY(update_desktop_state(app, [&](DesktopState& st) {
            if (kept && st.refresh_token != before.refresh_token) {
                raced = true;
                return false;
            }
            st.refresh_token = token;
            st.capture_shortcut = u.capture_shortcut;
            st.capture_link_shortcut = u.capture_link_shortcut;
            st.api_base_url = u.api_base_url;
            st.chat_shortcut = u.chat_shortcut;
            st.document_shortcut = u.document_shortcut;
            st.focus_main_shortcut = u.focus_main_shortcut;
            return true;
        }));
        if (!raced) break;
    }
    // The state is saved; what follows only catches up with it, on the main thread. The
    // answer travels through the main thread's queue too, so it reaches the page after.
    app.post([app] {
        if (auto s = register_global_shortcuts(app); !s.ok())
            FW_WARN(kLogCommands, "shortcut re-register failed after state write: {}", s.error().text);
        refresh_tray_menu(app);
    });
    return Json(nullptr);
}

Body get_desktop_state(const fw::App& app) {
    FW_TRY_ASSIGN(DesktopState st, load_desktop_state(app));
    return desktop_state_to_json(st, plain_token_or_log(app, st.refresh_token));
}

Body get_capture_config(const fw::App& app) {
    FW_TRY_ASSIGN(CaptureConfig c, load_capture_config(app));
    return capture_config_to_json(c, plain_token_or_log(app, c.refresh_token));
}

Body focus_main_window(const fw::App& app, fw::Window& caller, const std::optional<std::string>& path) {
    auto main = app.get_window(kMainLabel);
    if (!main) return fw::Error("main window missing");
    if (caller.label() != kMainLabel) (void)caller.set_always_on_top(false);
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
    if (path && !trim_space(*path).empty()) {
        std::string_view p = *path;
        while (!p.empty() && p.front() == '/') p.remove_prefix(1);
        if (auto s = emit_to_all(app, "deep-link", Json("ivlo://" + std::string(p))); !s.ok())
            FW_WARN(kLogCommands, "focus_main_window: deep-link emit failed: {}", s.error().text);
    }
    return Json(nullptr);
}

Body save_downloaded_file(const fw::App& app, const std::string& default_name, const std::string& contents_base64) {
    FW_TRY_ASSIGN(std::string bytes, decode_base64(contents_base64));
    auto* dialogs = app.facility<fw::Dialogs>();
    if (!dialogs) return not_built("the dialog facility");
    FW_TRY_ASSIGN(auto chosen,
                  dialogs->save_file(fw::SaveDialog{proposed_name(default_name), app.get_window(kMainLabel)}));
    if (!chosen) return Json(nullptr);
    FW_TRY(fw::fs::write_durable(*chosen, bytes, fw::fs::with_umask(0666)));
    return Json(fw::to_utf8_lossy(*chosen));
}

}  // namespace ivlo
