// Private: the portable application core behind fw::App.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "fw/app.hpp"

namespace fw::detail {

struct WindowRecord {
    std::string label;
    WindowConfig cfg;
    std::unique_ptr<WindowBackend> impl;       // touched on the main thread only
    std::vector<WindowEventHandler> handlers;  // main thread only
    std::atomic<bool> alive{true};
    std::weak_ptr<AppCore> core;
};

struct EventTarget {
    std::string kind = "Any";  // Any, AnyLabel, Window, Webview, WebviewWindow
    std::string label;
};

struct PageListener {
    uint64_t id;
    std::string webview;  // label of the web view that registered it
    std::string event;
    EventTarget target;
    uint64_t handler;
};

class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
  public:
    std::shared_ptr<Backend> backend;
    Context ctx;
    std::shared_ptr<StateRegistry> states;
    std::vector<std::shared_ptr<Facility>> facilities;
    std::function<Status(App&)> setup;
    InvokeHandler handler;
    WindowEventHandler window_handler;

    // BackendHost
    void on_invoke(const std::string& label, IncomingInvoke msg) override;
    void on_window_event(const std::string& label, WindowEvent& ev) override;
    void on_page_load(const std::string& label, const PageLoad& load) override;
    void on_title_changed(const std::string& label, const std::string& title) override;
    void on_world_message(const std::string& label, const std::string& text, const std::string& committed_uri) override;
    AssetResponse serve_asset(const std::string& path) override;

    void ready();
    App handle() { return App(shared_from_this()); }

    Result<Window> create_window(const WindowConfig& cfg);
    std::shared_ptr<WindowRecord> find(const std::string& label);
    std::vector<std::shared_ptr<WindowRecord>> all_windows();

    struct Emission {
        std::string event;
        std::string payload_json;
        std::optional<std::string> from;
    };
    // `from`: the label of the web view whose page emitted, none for the host's own emissions.
    Status emit(const std::string& event, const Json& payload, const std::optional<std::string>& to_label,
                const std::optional<std::string>& from = std::nullopt);
    // `pages`: none for every sender, else the pages heard besides the host itself.
    uint64_t listen(const std::string& event, EventListener fn, bool once,
                    std::optional<std::vector<std::string>> pages = std::nullopt);
    void unlisten(uint64_t id);

  private:
    void handle_plugin(Invoke& inv);
    void handle_event_command(const std::string& cmd, Invoke& inv);
    void handle_window_command(const std::string& cmd, Invoke& inv);
    bool answer_query(const std::string& cmd, Invoke& inv, Window& w, const WindowRecord& rec);
    void deliver_to_pages(const std::string& event, std::string payload_json,
                          const std::optional<std::string>& to_label);
    void deliver_window_event(const std::string& label, const std::string& event, const Json& payload);
    void run_host_listeners(Emission emission);
    void forget_page_listeners(const std::string& webview);

    std::mutex windows_mu_;
    std::map<std::string, std::shared_ptr<WindowRecord>> windows_;

    std::mutex listeners_mu_;
    std::vector<PageListener> page_listeners_;
    std::atomic<uint64_t> next_listener_{1};

    struct HostListener {
        std::string event;
        EventListener fn;
        bool once;
        std::optional<std::vector<std::string>> pages;
        bool hears(const Emission& e) const;
    };
    std::mutex host_mu_;
    std::map<uint64_t, HostListener> host_listeners_;
};

// The event-name rule shared by page and host emissions.
Status check_event_name(const std::string& name);

}  // namespace fw::detail
