// Desktop notifications through the notification server on the session bus
// (org.freedesktop.Notifications). Every bus call waits, so each runs on a
// worker and the command is answered from there; the main thread only reads
// the list of notifications still showing.
//
// Page commands ("plugin:notification|<command>"):
//   notify, show       {options: {title, body?, icon?, id?}}  -> the server's id
//                      icon: a theme icon name shown instead of the application's
//                      (paths and URLs are not passed on); id: one answered earlier,
//                      to replace that notification in place.
//   batch              {notifications: [options, …]}           -> [id, …]
//   cancel, remove_active {notifications: [id or {id}, …]}      -> null
//   get_active         -> [id, …] sent by us and not yet reported closed
//   get_pending        -> []
//   is_permission_granted -> bool; request_permission, permission_state,
//                      check_permissions -> "granted" or "denied"
//   create_channel, delete_channel, register_action_types, register_listener -> null;
//   list_channels -> []
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fw/app.hpp"

namespace fw {

struct Notification {
    std::string title;
    std::string body;       // plain text
    std::string icon;       // a theme icon name; empty: the application's
    uint32_t replaces = 0;  // an id of ours still showing; 0 or any other id: a new one
};

class Notifications : public Facility {
  public:
    struct Options {
        // The application's icon name; empty leaves it to the desktop entry.
        std::string icon;
        // A bus address to use instead of the session bus (tests).
        std::string bus_address;
        // How long one call waits for the server.
        Duration timeout = std::chrono::seconds(10);
    };

    Notifications();
    explicit Notifications(Options opts);
    ~Notifications() override;
    std::string name() const override { return "notification"; }
    Status init(App& app) override;
    bool handle(const std::string& command, Invoke& inv) override;

    // Off the main thread only: each waits on the bus.
    virtual Result<uint32_t> show(const Notification& n);
    // Closes a notification we sent; other ids are left alone.
    Status close(uint32_t id);
    // Whether a notification server runs or can be started on demand.
    Result<bool> server_available();

    // Any thread: our ids the server has not reported closed, ascending.
    std::vector<uint32_t> active() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> s_;
};

}  // namespace fw
