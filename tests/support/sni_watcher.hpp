// The StatusNotifierWatcher a desktop's tray runs, played by a test on the session
// bus: on a thread and connection of its own, so that it can call the item while
// the item's process (or the test's own loop) runs. It records the items that
// register and the signals on the bus.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

// The watcher's interface as a desktop's tray offers it.
extern const char* const kSniWatcherXml;

class SniWatcher {
  public:
    SniWatcher();
    ~SniWatcher();
    SniWatcher(const SniWatcher&) = delete;
    SniWatcher& operator=(const SniWatcher&) = delete;

    // Takes and gives back the watcher's well-known name.
    bool own();
    bool release();
    size_t registrations();
    // The item's bus name and object path, once it has registered.
    std::string item();
    std::string item_path();
    // How many signals named `member` the bus has carried.
    int signals(const std::string& member);
    GDBusConnection* bus() const { return bus_; }

    // A call on the registered item; a failure is the test's.
    GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args);
    GVariant* property(const char* name);

  private:
    guint32 name_call(const char* method, GVariant* args);
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data);
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                            gpointer);
    void run();

    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::atomic<bool> ready_{false}, stop_{false};
    std::mutex mu_;
    std::string sender_, path_;
    std::vector<std::string> registered_;
    std::map<std::string, int> signals_;
};

}  // namespace support
