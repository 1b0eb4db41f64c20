// The host on the GTK backend as `run` builds it, behind the shipped program's front,
// with the test feed's update settings: endpoint, public key and test certificate
// authority come from the IVLO_TEST_UPDATER_* variables. This program exists only in the test build.
// It records its arguments, the splash statuses and the status the splash page
// asks for, one line each, in the file named by IVLO_TEST_RECORD.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "context/context.hpp"
#include "fw/gtk.hpp"
#include "fw/shortcuts.hpp"
#include "fw/log.hpp"
#include "fw/updater.hpp"
#include "front.hpp"
#include "host.hpp"
#include "dispatcher.hpp"
#include "lib.hpp"
#include "states.hpp"
#include "updater.hpp"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void record(const std::string& line) {
    int fd = open(env("IVLO_TEST_RECORD").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = std::to_string(getpid()) + " " + line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

struct Recorder : fw::Facility {
    std::string name() const override { return "test-recorder"; }
    fw::Status init(fw::App& app) override {
        app.listen("splash-status", [](const std::string& p) { record("status " + p); });
        return fw::ok();
    }
};

}  // namespace

std::shared_ptr<fw::Backend> ivlo::make_platform_backend() { return fw::gtk::make_backend(); }
ivlo::PlatformFacilities ivlo::make_platform_facilities() {
    return {fw::gtk::make_dialogs(), fw::gtk::make_tray(), fw::gtk::make_global_shortcuts()};
}

// Loaded by the program's front, as the shipped application is.
extern "C" [[gnu::visibility("default")]] int ivlo_app_main(const fw::SingleInstance::Claim* claim) {
    fw::SingleInstance::adopt(*claim);
    fw::log::init_from_env("IVLO_LOG", "IVLO_LOG_STYLE", "info");
    record("args " + fw::Json(fw::process_arguments()).dump());

    fw::UpdaterOptions options = ivlo::updater_options();
    options.ca_file = env("IVLO_TEST_UPDATER_CA");
    options.stall_timeout = std::chrono::seconds(5);
    auto facilities = ivlo::platform_facilities();
    for (auto& f : facilities)
        if (dynamic_cast<fw::HttpUpdater*>(f.get())) f = std::make_shared<fw::HttpUpdater>(options);

    fw::Builder b;
    b.backend(ivlo::make_platform_backend());
    ivlo::configure(b, facilities);
    b.plugin(std::make_shared<Recorder>());
    b.invoke_handler([](fw::Invoke& inv) {
        if (inv.command == "get_splash_status" && inv.window.label() == "splash") {
            auto& s = inv.app.state<ivlo::SplashStatus>();
            std::lock_guard lk(s.mu);
            record("asked " + s.value.to_json().dump());
        }
        return ivlo::invoke_dispatcher(inv);
    });

    fw::Context ctx = ivlo::generated_context();
    ctx.config.facilities["updater"] = {{"endpoints", {env("IVLO_TEST_UPDATER_ENDPOINT")}},
                                        {"pubkey", env("IVLO_TEST_UPDATER_PUBKEY")}};
    auto app = b.build(std::move(ctx));
    if (!app.ok()) {
        std::fprintf(stderr, "error while building ombrel desktop: %s\n", app.error().text.c_str());
        return 101;
    }
    return app->run();
}
