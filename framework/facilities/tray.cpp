// The tray facility's portable half: the model of each icon, the hand-over to
// the main thread, event delivery, and PNG decoding.
#include <png.h>

#include "fw/tray.hpp"

namespace fw {

MenuEntry menu_item(std::string id, std::string text, bool enabled) {
    MenuEntry e;
    e.id = std::move(id);
    e.text = std::move(text);
    e.enabled = enabled;
    return e;
}

// Builds on menu_item, so the entry keeps the kind that one leaves in place and only gains an
// image.
MenuEntry icon_menu_item(std::string id, std::string text, bool enabled, Image icon) {
    MenuEntry e = menu_item(std::move(id), std::move(text), enabled);
    e.icon = std::move(icon);
    return e;
}

MenuEntry menu_separator() {
    MenuEntry e;
    e.kind = MenuEntry::Kind::Separator;
    return e;
}

// The children are moved in whole, so a nested menu is built from the innermost level outwards.
MenuEntry submenu(std::string id, std::string text, bool enabled, Menu children) {
    MenuEntry e = menu_item(std::move(id), std::move(text), enabled);
    e.kind = MenuEntry::Kind::Submenu;
    e.children = std::move(children);
    return e;
}

// Uses libpng's two-step simplified API: the first call reads the header, the second converts the
// pixels to 8-bit RGBA whatever the file stores. Failure at either step returns libpng's own
// message.
Result<Image> decode_png(std::string_view bytes) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
        std::string text = img.message;
        png_image_free(&img);
        return Error("png decoding failed: " + text);
    }
    // Must be set before PNG_IMAGE_SIZE, which derives the byte count from it: a 16x16 image needs
    // 16 * 16 * 4 = 1024 bytes.
    img.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = img.width;
    out.height = img.height;
    out.rgba.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
        std::string text = img.message;
        png_image_free(&img);
        return Error("png decoding failed: " + text);
    }
    return out;
}

Status Tray::init(App& app) {
    app_ = app;
    return ok();
}

// Runs f in place on the main thread, where posting and waiting would block on itself, and also
// while no valid app is set. Other threads block until the main thread has run it and get its
// Status back.
template <class F>
Status Tray::on_main(F&& f) {
    if (!app_.valid() || app_.on_main_thread()) return f();
    return app_.post_and_wait<void>(std::function<Status()>(std::forward<F>(f)));
}

Status Tray::create(TrayIconConfig cfg) {
    return on_main([this, cfg = std::move(cfg)]() mutable -> Status {
        if (exists(cfg.id)) return Error("a tray icon with the id " + cfg.id + " already exists");
        // The id is copied, not moved, because it is still needed as the map key below.
        Entry e{TrayIconModel{cfg.id, std::move(cfg.icon), std::move(cfg.tooltip), std::move(cfg.menu)},
                std::move(cfg.on_menu_event), std::move(cfg.on_icon_event)};
        // Native first: if this fails, nothing is stored and the id stays free for another
        // attempt.
        FW_TRY(native_create(e.model));
        std::lock_guard lk(mu_);
        icons_.emplace(cfg.id, std::move(e));
        return ok();
    });
}

bool Tray::exists(const std::string& id) const {
    std::lock_guard lk(mu_);
    return icons_.count(id) > 0;
}

Status Tray::set_menu(const std::string& id, Menu menu) {
    return on_main([this, id, menu = std::move(menu)]() mutable -> Status {
        if (!exists(id)) return Error("tray icon not found: " + id);
        FW_TRY(native_set_menu(id, menu));
        std::lock_guard lk(mu_);
        // Looked up again because mu_ was not held during the native call. A failed native call
        // returns earlier, so the model keeps its old menu.
        if (auto it = icons_.find(id); it != icons_.end()) it->second.model.menu = std::move(menu);
        return ok();
    });
}

Status Tray::set_icon(const std::string& id, Image icon) {
    // Checked on the calling thread, before any hand-over. The cast makes the product size_t
    // arithmetic; a 32x32 image must hold exactly 4096 bytes.
    if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
        return Error("the tray image's pixels do not match its size");
    return on_main([this, id, icon = std::move(icon)]() mutable -> Status {
        if (!exists(id)) return Error("tray icon not found: " + id);
        FW_TRY(native_set_icon(id, icon));
        std::lock_guard lk(mu_);
        if (auto it = icons_.find(id); it != icons_.end()) it->second.model.icon = std::move(icon);
        return ok();
    });
}

std::optional<TrayIconModel> Tray::model(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return std::nullopt;
    return it->second.model;
}

// The handler is copied under the lock and called after its release, so it may call back into the
// tray. An unknown id or an unset handler drops the event.
void Tray::deliver_menu_event(const std::string& tray_id, const std::string& item_id) {
    std::function<void(const std::string&)> fn;
    {
        std::lock_guard lk(mu_);
        if (auto it = icons_.find(tray_id); it != icons_.end()) fn = it->second.on_menu_event;
    }
    if (fn) fn(item_id);
}

void Tray::deliver_icon_event(const std::string& tray_id, const TrayIconEvent& ev) {
    std::function<void(const TrayIconEvent&)> fn;
    {
        std::lock_guard lk(mu_);
        if (auto it = icons_.find(tray_id); it != icons_.end()) fn = it->second.on_icon_event;
    }
    if (fn) fn(ev);
}

// Registration moves to the main thread without waiting for it. A host state already known is
// reported at once, so a late watcher does not have to wait for the next change.
void Tray::watch_host(std::function<void(TrayHost)> fn) {
    if (!fn) return;
    if (app_.valid() && !app_.on_main_thread()) {
        app_.post([this, fn = std::move(fn)]() mutable { watch_host(std::move(fn)); });
        return;
    }
    {
        std::lock_guard lk(mu_);
        host_watchers_.push_back(fn);
    }
    if (TrayHost now = host(); now != TrayHost::Unknown) fn(now);
}

void Tray::set_host(TrayHost state) {
    // exchange returns the previous state, so repeating the same state notifies nobody.
    if (host_.exchange(state) == state) return;
    std::vector<std::function<void(TrayHost)>> watchers;
    {
        std::lock_guard lk(mu_);
        watchers = host_watchers_;
    }
    for (auto& fn : watchers) fn(state);
}

std::shared_ptr<Tray> make_model_tray() { return std::make_shared<Tray>(); }

}  // namespace fw
