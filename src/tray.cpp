// The tray icon "ivlo-tray": built once at start-up with the default window
// icon and a menu that is rebuilt whole from the state at every refresh; the
// badge dot is painted into a copy of the icon. The items' actions and the
// update checks they start are here too.
#include "tray.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include "fw/dialogs.hpp"
#include "fw/log.hpp"
#include "fw/notifications.hpp"
#include "fw/opener.hpp"
#include "fw/runtime.hpp"
#include "fw/text.hpp"
#include "fw/updater.hpp"
#include "capture.hpp"
#include "floating.hpp"
#include "host.hpp"
#include "lib.hpp"
#include "log_targets.hpp"
#include "main_window.hpp"
#include "state_writes.hpp"
#include "state.hpp"
#include "states.hpp"
#include "updater.hpp"

namespace ivlo {
namespace {
#include "tray_icons.inc"

// The length is passed in because PNG bytes may hold zeros, which would end a C string early; the
// view borrows the array.
std::string_view bytes_of(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }
// Takes the bare icon name, since sizeof must see the array itself: a pointer would give the
// pointer's size.
#define TRAY_ICON(name) bytes_of(kIcon_##name, sizeof(kIcon_##name))

void tray_action_quit(const fw::App& app) { quit_application(app); }

// Each click starts a task of its own; nothing waits for it.
void tray_action_check_for_updates(const fw::App& app) {
    fw::spawn([app] { tray_check_for_updates(app); });
}
void tray_action_install_update(const fw::App& app) {
    fw::spawn([app] { tray_install_update(app); });
}

// Only pages listening now get the link: nothing is kept for a later page.
void tray_action_community(const fw::App& app) {
    show_main_window(app);
    // show_main_window does nothing when there is no main window, so the check is made again here
    // before other pages get the event.
    if (!app.get_window(kMainLabel)) return;
    if (auto s = emit_to_all(app, "deep-link", Json(kCommunityLink)); !s.ok())
        FW_WARN(kLogTray, "tray: open {} failed: {}", "/ivlo-community", s.error().text);
}

fw::MessageDialog update_box(std::string text) {
    fw::MessageDialog d;
    d.message = std::move(text);
    d.title = "Ivlo";
    d.kind = "info";
    return d;
}

// A missing dialog facility is a set-up error and ends the process, unlike a missing tray, which
// the functions below return from.
fw::Dialogs& dialogs_of(const fw::App& app) {
    auto* dialogs = app.facility<fw::Dialogs>();
    if (!dialogs) fw::fatal("the dialog facility is not registered");
    return *dialogs;
}

// Said once per change, not at every close.
void on_tray_host(fw::TrayHost state, bool& absent_before) {
    // A start with a host present logs nothing: Present is reported only after an Absent, and
    // clears the flag for the next change.
    if (state == fw::TrayHost::Absent) {
        FW_INFO(kLogTray, "no tray host on this desktop: closing the main window quits");
        absent_before = true;
    } else if (state == fw::TrayHost::Present && absent_before) {
        FW_INFO(kLogTray, "a tray host is showing the icon: closing the main window hides it");
        absent_before = false;
    }
}

struct Action {
    const char* id;
    void (*run)(const fw::App&);
};

// The ids must match those given in build_tray_menu: on_tray_menu_event finds the action by this
// text, and an item without a row here does nothing when clicked.
const Action kActions[] = {
    {"tray-update", tray_action_install_update},
    {"tray-open", show_main_window},
    {"tray-capture", [](const fw::App& a) { open_floating_capture(a, "text"); }},
    {"tray-capture-link", [](const fw::App& a) { open_floating_capture(a, "link"); }},
    {"tray-chat", open_floating_chat},
    {"tray-document", open_floating_document},
    {"tray-help", [](const fw::App& a) { open_external_url(a, kHelpCenterUrl); }},
    {"tray-settings", emit_open_settings},
    {"tray-check-updates", tray_action_check_for_updates},
    {"tray-follow-x", [](const fw::App& a) { open_external_url(a, kFollowXUrl); }},
    {"tray-follow-instagram", [](const fw::App& a) { open_external_url(a, kFollowInstagramUrl); }},
    {"tray-follow-youtube", [](const fw::App& a) { open_external_url(a, kFollowYoutubeUrl); }},
    {"tray-community", tray_action_community},
    {"tray-quit", tray_action_quit},
};

struct ModifierWord {
    const char* token;
    int flag;
};
// One bit each, so modifiers combine by OR and a repeated one, as in "ctrl+control+k", counts
// once.
enum : int { kCtrl = 1, kAlt = 2, kShift = 4 };
const ModifierWord kModifiers[] = {{"ctrl", kCtrl}, {"control", kCtrl}, {"mod", kCtrl},
                                   {"cmd", kCtrl},  {"command", kCtrl}, {"alt", kAlt},
                                   {"opt", kAlt},   {"option", kAlt},   {"shift", kShift}};
// The words are lower case because a token is lowered before it is compared; the second text is
// what the menu shows.
const std::pair<const char*, const char*> kKeyWords[] = {
    {"up", "Up"},       {"arrowup", "Up"},     {"down", "Down"},           {"arrowdown", "Down"},
    {"left", "Left"},   {"arrowleft", "Left"}, {"right", "Right"},         {"arrowright", "Right"},
    {"enter", "Enter"}, {"return", "Enter"},   {"backspace", "Backspace"}, {"delete", "Backspace"},
};

// A pointer to the state's member, so one function serves all five stored shortcuts with their own
// fallbacks.
struct ShortcutField {
    std::optional<std::string> DesktopState::*field;
    const char* fallback;
};

std::string shortcut_text(const DesktopState& st, const ShortcutField& f) {
    return migrate_default_shortcut(st.*(f.field), f.fallback);
}

}  // namespace

// Rewrites a stored shortcut in the menu's form: "shift+cmd+up" sets the Shift and Ctrl bits,
// takes "Up" as its key and becomes "Ctrl+Shift+Up". An absent text, an empty piece, a second key
// or no key at all gives nothing, and the item is then shown without a shortcut.
std::optional<std::string> tray_accelerator_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    int flags = 0;
    std::optional<std::string> key;
    size_t start = 0;
    while (true) {
        size_t plus = text->find('+', start);
        // At the last piece `plus` is npos, which as a length takes the rest of the text.
        std::string_view raw = std::string_view(*text).substr(start, plus == std::string::npos ? plus : plus - start);
        std::string token = fw::utf8_lower(trim_space(raw));
        // Two plus signs in a row, or one at either end, leave an empty piece: "Ctrl++" is
        // refused, so the plus key itself cannot be written this way.
        if (token.empty()) return std::nullopt;
        bool modifier = false;
        for (const auto& m : kModifiers) {
            if (token == m.token) {
                flags |= m.flag;
                modifier = true;
            }
        }
        if (!modifier) {
            // One key only: "Ctrl+K+P" ends here at the P.
            if (key) return std::nullopt;
            // A key not in the word table is shown in capitals, "f5" as "F5"; the loop replaces
            // the text for words such as "return".
            key = fw::utf8_upper(token);
            for (const auto& [word, shown] : kKeyWords)
                if (token == word) key = shown;
        }
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    // Modifiers alone, such as "Ctrl+Shift", make no shortcut.
    if (!key) return std::nullopt;
    std::string out;
    // The order is fixed here, whatever order the stored text used.
    if (flags & kCtrl) out += "Ctrl+";
    if (flags & kAlt) out += "Alt+";
    if (flags & kShift) out += "Shift+";
    return out + *key;
}

fw::Result<fw::MenuEntry> shortcut_menu_item(const fw::App&, const std::string& id, const std::string& label,
                                             const std::optional<std::string>& shortcut) {
    // The accelerator is display text behind a tab in the label. Text that does not parse costs
    // the item its shortcut, not its place in the menu.
    auto accel = tray_accelerator_text(shortcut);
    return fw::menu_item(id, accel ? label + "\t" + *accel : label, true);
}

fw::Result<fw::MenuEntry> icon_menu_item(const fw::App&, const std::string& id, const std::string& label,
                                         std::string_view png) {
    // A PNG that does not decode is returned as an error, which build_tray_menu passes on instead
    // of leaving the item out.
    FW_TRY_ASSIGN(fw::Image image, fw::decode_png(png));
    return fw::icon_menu_item(id, label, true, std::move(image));
}

// Builds the menu from the saved shortcuts and the pending update. It returns a complete menu or
// an error, never a part of one, so callers can hand the result straight to the tray.
fw::Result<fw::Menu> build_tray_menu(const fw::App& app) {
    // An unreadable state shows the default shortcuts.
    DesktopState st = load_desktop_state(app).value_or(DesktopState{});
    const std::string version = app.context().config.version;
    std::optional<std::string> pending;
    {
        // The lock is held just long enough to copy the version; the menu is built from the copy.
        auto& p = app.state<PendingUpdate>();
        std::lock_guard lk(p.mu);
        pending = p.version;
    }

    fw::Menu menu;
    // Disabled: it only shows the running version, so kActions has no row for it.
    menu.push_back(fw::menu_item("tray-version", "Ivlo " + version, false));
    // Present once a version is stored in PendingUpdate, as tray_check_for_updates does before its
    // refresh.
    if (pending) menu.push_back(fw::menu_item("tray-update", "Update to " + *pending + "\u2026", true));
    menu.push_back(fw::menu_separator());

    // Appends an entry or hands its error to FW_TRY at the call, which ends the build.
    auto add = [&](fw::Result<fw::MenuEntry> item) -> fw::Status {
        FW_TRY_ASSIGN(fw::MenuEntry e, std::move(item));
        menu.push_back(std::move(e));
        return fw::ok();
    };
    FW_TRY(add(shortcut_menu_item(app, "tray-open", "Open Ivlo",
                                  shortcut_text(st, {&DesktopState::focus_main_shortcut, "Alt+Shift+E"}))));
    menu.push_back(fw::menu_separator());
    FW_TRY(add(shortcut_menu_item(app, "tray-capture", "Floating Capture",
                                  shortcut_text(st, {&DesktopState::capture_shortcut, "Alt+Shift+K"}))));
    FW_TRY(add(shortcut_menu_item(app, "tray-capture-link", "Capture Link",
                                  shortcut_text(st, {&DesktopState::capture_link_shortcut, "Alt+Shift+P"}))));
    FW_TRY(add(shortcut_menu_item(app, "tray-chat", "Floating Chat",
                                  shortcut_text(st, {&DesktopState::chat_shortcut, "Alt+Shift+C"}))));
    FW_TRY(add(shortcut_menu_item(app, "tray-document", "Floating Docs",
                                  shortcut_text(st, {&DesktopState::document_shortcut, "Alt+Shift+D"}))));
    menu.push_back(fw::menu_separator());

    // The icon items are made before the help group: a bad icon ends the build first.
    fw::Menu follow;
    for (auto [id, label, png] : {std::tuple{"tray-follow-x", "Ivlo on X", TRAY_ICON(follow_x)},
                                  std::tuple{"tray-follow-instagram", "Ivlo on Instagram", TRAY_ICON(follow_instagram)},
                                  std::tuple{"tray-follow-youtube", "Ivlo on YouTube", TRAY_ICON(follow_youtube)},
                                  std::tuple{"tray-community", "Community", TRAY_ICON(community)}}) {
        FW_TRY_ASSIGN(fw::MenuEntry e, icon_menu_item(app, id, label, png));
        follow.push_back(std::move(e));
    }

    menu.push_back(fw::menu_item("tray-help", "Help Center", true));
    // A fixed shortcut in the stored form: "Mod" sets the Ctrl bit and the comma is the key, so
    // the menu shows "Ctrl+,".
    FW_TRY(add(shortcut_menu_item(app, "tray-settings", "Settings\u2026", std::string("Mod+,"))));
    menu.push_back(fw::menu_item("tray-check-updates", "Check for Updates\u2026", true));
    menu.push_back(fw::menu_separator());
    for (auto& e : follow) menu.push_back(std::move(e));
    menu.push_back(fw::menu_separator());
    FW_TRY(add(shortcut_menu_item(app, "tray-quit", "Quit Ivlo", std::nullopt)));
    return menu;
}

// The menu and the icon are obtained before the tray is created, so a failure in either returns
// its error with no icon made. The host is watched only after create has succeeded.
fw::Status create_tray(const fw::App& app) {
    auto* tray = app.facility<fw::Tray>();
    if (!tray) return not_built("the tray");
    FW_TRY_ASSIGN(fw::Menu menu, build_tray_menu(app));
    const auto& icon = app.context().default_window_icon;
    if (!icon) return fw::asset_not_found("default window icon");
    fw::TrayIconConfig cfg;
    cfg.id = kTrayId;
    cfg.icon = *icon;
    cfg.tooltip = "Ivlo";
    cfg.menu = std::move(menu);
    // Both handlers keep their own copy of the app handle, since they run long after this call has
    // returned.
    cfg.on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id); };
    cfg.on_icon_event = [app](const fw::TrayIconEvent& ev) { on_tray_icon_event(app, ev); };
    FW_TRY(tray->create(std::move(cfg)));
    // The flag must outlive each call for on_tray_host to notice a change; the callback owns it
    // through the shared pointer.
    tray->watch_host(
        [absent_before = std::make_shared<bool>(false)](fw::TrayHost state) { on_tray_host(state, *absent_before); });
    return fw::ok();
}

// Returns at once: the exit follows later, from the worker started here, after the pending state
// writes or their time limit.
void quit_application(const fw::App& app) {
    forget_capture_seed_later(app);
    // A window moved or resized a moment ago has its bounds still on the way to
    // the file: they are waited for on a worker, bounded, while the main loop runs on.
    fw::spawn([app] {
        // False means the time ran out; the quit goes on all the same, with a warning.
        if (!pending_state_writes().wait(kStateWritesAtQuit))
            FW_WARN(kLogTray, "quitting with state writes still pending");
        // The exit is posted through the app instead of being called on the worker.
        app.post([app] {
            fw::App handle = app;
            handle.exit(0);
        });
    });
}

// True only when a tray facility exists and no host shows its icon: hiding the window would then
// leave no icon to bring it back. Without the facility the answer is false.
bool main_close_quits(const fw::App& app) {
    auto* tray = app.facility<fw::Tray>();
    return tray && !tray->host_present();
}

void refresh_tray_menu(const fw::App& app) {
    auto* tray = app.facility<fw::Tray>();
    // Callers need not know whether the tray was created: before create_tray has succeeded this
    // returns quietly.
    if (!tray || !tray->exists(kTrayId)) return;
    FW_MUST_ASSIGN(auto menu, build_tray_menu(app), kLogTray, "tray menu build failed");
    if (auto s = tray->set_menu(kTrayId, std::move(menu)); !s.ok())
        FW_WARN(kLogTray, "tray menu refresh failed: {}", s.error().text);
}

void on_tray_menu_event(const fw::App& app, const std::string& id) {
    for (const auto& a : kActions) {
        if (id == a.id) {
            a.run(app);
            return;
        }
    }
}

void on_tray_icon_event(const fw::App& app, const fw::TrayIconEvent& ev) {
    using E = fw::TrayIconEvent;
    // Acting on the release alone gives one call per click, as the press is reported with another
    // state; other buttons are ignored here.
    if (ev.kind == E::Kind::Click && ev.button == E::Button::Left && ev.state == E::ButtonState::Up)
        show_main_window(app);
}

void show_main_window(const fw::App& app) {
    auto main = app.get_window(kMainLabel);
    // An absent window is not created here; callers that go on to emit an event check for it
    // again.
    if (!main) return;
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
    cancel_main_recycle(app);
}

void emit_open_settings(const fw::App& app) {
    show_main_window(app);
    // Without a main window nothing is emitted, so a settings request does not reach other pages
    // alone.
    if (!app.get_window(kMainLabel)) return;
    if (auto s = emit_to_all(app, "open-settings", nullptr); !s.ok())
        FW_WARN(kLogTray, "tray: open-settings emit failed: {}", s.error().text);
}

void open_external_url(const fw::App& app, const std::string& url) {
    // Checked on the caller's side so that a missing facility fails at the click, before any
    // worker starts.
    if (!app.facility<fw::Opener>()) fw::fatal("the opener facility is not registered");
    // Starting the browser may wait on the session bus: a worker does it.
    fw::spawn([app, url] {
        // Looked up afresh on the worker; if it is gone by then, the request is dropped.
        auto* opener = app.facility<fw::Opener>();
        if (!opener) return;
        auto s = opener->open_url(url);
        if (s.ok()) return;
        FW_WARN(kLogTray, "tray: open {} failed: {}", url, s.error().text);
        // A desktop without a handler for the address would say nothing:
        // tell the person, and leave the address where they can paste it.
        app.set_clipboard_text(url);
        // Notifications are optional: without the facility the address is still on the clipboard
        // and the failure in the log.
        if (auto* notes = app.facility<fw::Notifications>()) {
            fw::Notification n;
            n.title = "Couldn't open " + url;
            n.body = "The address is copied to the clipboard.";
            if (auto shown = notes->show(n); !shown.ok())
                FW_WARN(kLogTray, "tray: the notification for {} failed: {}", url, shown.error().text);
        }
    });
}

// The answer is ignored, as the box has nothing to choose.
void show_update_message(const fw::App& app, const std::string& text) {
    dialogs_of(app).show_message(update_box(text), [](fw::Result<std::string>) {});
}

void on_install_prompt_answer(const fw::App& app, bool yes) {
    // The install runs as a task of its own, so the dialog's callback returns at once.
    if (yes) fw::spawn([app] { tray_install_update(app); });
}

// Ends in one of four ways: no updater, a failed check, up to date, or an update found. The first
// three show a message and return; the last records the version, tells the pages, rebuilds the
// menu and asks whether to install.
void tray_check_for_updates(fw::App app) {
    auto updater = fw::updater_for_app(app);
    if (!updater.ok()) {
        show_update_message(app, "Couldn't check for updates.\n\n" + updater.error().text);
        return;
    }
    const std::string current = app.context().config.version;
    auto found = (*updater)->check_for_update();
    if (!found.ok()) {
        show_update_message(app, "Couldn't check for updates.\n\n" + found.error().text);
        return;
    }
    // The first * opens the result, and the test is on what it holds: a successful check with no
    // update is not an error.
    if (!*found) {
        show_update_message(app, "Ivlo " + current + " is up to date.");
        return;
    }
    const std::string next = (*found)->version;
    // Stored before the refresh below, because build_tray_menu reads it for the "Update to" item.
    // That item stays available if the person chooses "Later".
    set_pending_update(app, next);
    (void)emit_to_all(app, "update-available", Json{{"version", next}});
    refresh_tray_menu(app);

    fw::MessageDialog prompt =
        update_box("Ivlo " + next + " is available (you have " + current + ").\n\nInstall it now? Ivlo will restart.");
    prompt.buttons = "OkCancel";
    prompt.ok_label = kInstallLabel;
    prompt.cancel_label = "Later";
    // Closing the box without a choice, or a box that could not be shown, is a no.
    dialogs_of(app).show_message(prompt, [app](fw::Result<std::string> answer) {
        // The answer is compared with the button's label, so the same constant must label the
        // button and be tested here.
        on_install_prompt_answer(app, answer.ok() && *answer == kInstallLabel);
    });
}

// Reached from the menu item and from the prompt. Success shows nothing; a failure is logged and
// shown, since no caller waits for the result.
void tray_install_update(fw::App app) {
    // The check again, its log lines and the splash reset of a failed install.
    auto done = install_update(app);
    if (done.ok()) return;
    const std::string err = done.error().text;
    FW_WARN(kLogTray, "tray: update install failed: {}", err);
    show_update_message(app, "The update could not be installed.\n\n" + err);
}

// Whether the dot is wanted, shared by the whole process; set_tray_dot compares against it to skip
// repeated requests.
std::atomic<bool>& tray_dot_state() {
    static std::atomic<bool> on{false};
    return on;
}

// Returns a copy with a red dot in the top right corner and a clear ring around it; the given icon
// is not changed.
fw::Image paint_tray_dot(const fw::Image& icon) {
    fw::Image out = icon;
    const uint32_t w = icon.width, h = icon.height;
    // A buffer shorter than its size says is shown as it is.
    if (w == 0 || h == 0 || out.rgba.size() < static_cast<size_t>(w) * h * 4) return out;
    const double m = static_cast<double>(std::min(w, h));
    // The dot scales with the shorter side but has a floor. At 32 by 32, r is 7.04, the ring 1.92
    // and R 8.96; at 12 by 12 the floors give 3, 1 and 4.
    const double r = std::max(0.22 * m, 3.0);
    const double ring = std::max(0.06 * m, 1.0);
    const double R = r + ring;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Distance from the pixel's middle to the centre (w - R, R), which makes the ring
            // touch the top and right edges. At 32 by 32 the centre is (23.04, 8.96): pixel (23,
            // 8) is about 0.65 away and turns red, while the corner pixel (31, 0) is about 11.96
            // away and keeps its colour.
            double dx = (x + 0.5) + (R - w), dy = (y + 0.5) - R;
            double d = std::sqrt(dx * dx + dy * dy);
            // Widened before multiplying, so a large icon's offset does not wrap at 32 bits; four
            // bytes per pixel, in RGBA order.
            uint8_t* px = &out.rgba[(static_cast<size_t>(y) * w + x) * 4];
            if (d <= r) {
                px[0] = 0xEF;
                px[1] = 0x44;
                px[2] = 0x44;
                px[3] = 0xFF;
            } else if (d <= R) {
                // Clearing alpha alone is enough to cut a gap between the dot and the icon's own
                // drawing.
                px[3] = 0;
            }
        }
    }
    return out;
}

void set_tray_dot(const fw::App& app, bool on) {
    // exchange stores the new value and returns the old one, so of several equal requests only the
    // first goes on to the tray.
    if (tray_dot_state().exchange(on) == on) return;
    auto* tray = app.facility<fw::Tray>();
    if (!tray || !tray->exists(kTrayId)) return;
    const auto& icon = app.context().default_window_icon;
    if (!icon) return;
    // Painted from the untouched default icon each time, so turning the dot off restores it
    // exactly.
    fw::Image image = on ? paint_tray_dot(*icon) : *icon;
    if (auto s = tray->set_icon(kTrayId, std::move(image)); !s.ok())
        FW_WARN(kLogTray, "tray dot update failed: {}", s.error().text);
}

}  // namespace ivlo
