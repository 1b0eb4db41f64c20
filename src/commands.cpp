// General window and state commands, and saving a downloaded file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "capture_state.hpp"
#include "fw/badge.hpp"
#include "fw/dialogs.hpp"
#include "fw/log.hpp"
#include "host.hpp"
#include "state.hpp"

namespace ivlo {

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

fw::Error os_error(int e) { return fw::Error(std::strerror(e)); }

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

fw::Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        data.remove_prefix(static_cast<size_t>(w));
    }
    return fw::ok();
}

// Writes a sibling temporary file and renames it over `chosen`, so that a failed
// write leaves the file being replaced as it was. The replaced file's
// permissions carry over; a symbolic link is followed, as writing through it would.
fw::Status replace_file(const std::string& chosen, const std::string& bytes) {
    std::string target = chosen;
    struct stat st;
    if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(target.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    std::optional<mode_t> keep_mode;
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) keep_mode = st.st_mode & 07777;
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);

    std::random_device rd;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = fmt::format("{}/.ivlo-download-{:08x}{:08x}.part", dir, rd(), rd());
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return os_error(errno);
    }
    if (fd < 0) return os_error(EEXIST);
    fw::Status s = write_all(fd, bytes);
    if (s.ok() && keep_mode && fchmod(fd, *keep_mode) != 0) s = os_error(errno);
    if (s.ok() && fsync(fd) != 0) s = os_error(errno);
    if (close(fd) != 0 && s.ok()) s = os_error(errno);
    if (s.ok() && rename(tmp.c_str(), target.c_str()) != 0) s = os_error(errno);
    if (!s.ok()) {
        unlink(tmp.c_str());
        return s;
    }
    // The file is complete under its name; flushing the folder only adds durability.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    return fw::ok();
}

}  // namespace

Body hide_window(const fw::App&, fw::Window& caller) {
    const std::string& label = caller.label();
    if (label == "main") return Json(nullptr);
    // Pop-out chat and document windows are made anew each time; the floating ones come back.
    bool popout = starts_with(label, "chat-") || starts_with(label, "document-");
    FW_TRY(popout ? caller.close() : caller.hide());
    return Json(nullptr);
}

Body close_capture_window(const fw::App&, fw::Window& caller) {
    if (caller.label() == "main") return Json(nullptr);
    FW_TRY(caller.hide());
    return Json(nullptr);
}

Body set_badge_count(const fw::App& app, int64_t count) {
    set_tray_dot(app, count > 0);
    if (!app.get_window("main")) return Json(nullptr);
    FW_TRY(fw::badge::set_count(app.context().config.identifier + ".desktop", count >= 1 ? count : 0));
    return Json(nullptr);
}

Body set_desktop_state(const fw::App& app, const DesktopStateUpdate& u) {
    FW_TRY(update_desktop_state(app, [&](DesktopState& st) {
        st.refresh_token = u.refresh_token;
        st.capture_shortcut = u.capture_shortcut;
        st.capture_link_shortcut = u.capture_link_shortcut;
        st.api_base_url = u.api_base_url;
        st.chat_shortcut = u.chat_shortcut;
        st.document_shortcut = u.document_shortcut;
        st.focus_main_shortcut = u.focus_main_shortcut;
        return true;
    }));
    // The state is saved; what follows only catches up with it.
    if (auto s = register_global_shortcuts(app); !s.ok())
        FW_WARN(kLogCommands, "shortcut re-register failed after state write: {}", s.error().text);
    refresh_tray_menu(app);
    return Json(nullptr);
}

Body get_desktop_state(const fw::App& app) {
    FW_TRY_ASSIGN(DesktopState st, load_desktop_state(app));
    return desktop_state_to_json(st);
}

Body get_capture_config(const fw::App& app) {
    FW_TRY_ASSIGN(CaptureConfig c, load_capture_config(app));
    return capture_config_to_json(c);
}

Body focus_main_window(const fw::App& app, fw::Window& caller, const std::optional<std::string>& path) {
    auto main = app.get_window("main");
    if (!main) return fw::Error("main window missing");
    if (caller.label() != "main") (void)caller.set_always_on_top(false);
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
    FW_TRY_ASSIGN(auto chosen, dialogs->save_file(fw::SaveDialog{proposed_name(default_name), app.get_window("main")}));
    if (!chosen) return Json(nullptr);
    FW_TRY(replace_file(*chosen, bytes));
    return Json(to_utf8_lossy(*chosen));
}

}  // namespace ivlo
