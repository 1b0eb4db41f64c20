// Arbitrary JSON arguments for every command: no crash, and exactly one answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "context/context.hpp"
#include "fw/app.hpp"
#include "fw/headless.hpp"
#include "fw/shortcuts.hpp"
#include "fw/log.hpp"
#include "host.hpp"

namespace {

// Commands whose bodies wait (up to minutes) on the service's page, which no
// page plays here, or on the network, are left out; a call without its payload
// or path is refused while its arguments are read, so it still runs, as does an
// import whose action is refused before any window is made.
bool waits_on_the_service_page(const std::string& name, const fw::Json& args) {
    if (name == "substack_read_profile" || name == "substack_read_publication") return true;
    if (name == "substack_read_bookmarks_page") return true;
    if (name == "substack_article_prepare") return args.is_object() && args.contains("payload");
    if (name == "substack_subscriber_import") {
        // Only a payload whose action passes opens an import window and waits on it.
        const fw::Json* p = args.is_object() && args.contains("payload") ? &args["payload"] : nullptr;
        return p && p->is_object() && p->contains("action") &&
               ((*p)["action"] == "import" || (*p)["action"] == "inspect");
    }
    // A read of the photo service waits on its page; the composer's downloads wait on the network.
    if (name == "instagram_read_page") return args.is_object() && args.contains("path");
    if (name == "x_article_prepare") return args.is_object() && args.contains("payload");
    return false;
}

struct Host {
    fw::headless::Driver driver;
    fw::App app;
    std::vector<std::pair<std::string, bool>> commands = ivlo::command_table();
    Host() {
        fw::log::set_filter("off");
        fw::Builder b;
        b.backend(driver.backend());
        ivlo::configure(b);
        b.plugin(fw::make_model_shortcuts());
        app = b.build(ivlo::generated_context()).value();
        app.run();
        driver.settle();
    }
};

Host& host() {
    static Host* h = new Host();
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Host& h = host();
    // First byte picks the command (one past the table is an unknown name).
    size_t pick = data[0] % (h.commands.size() + 1);
    std::string name = pick < h.commands.size() ? h.commands[pick].first : std::string("no_such_command");
    auto args = fw::Json::parse(data + 1, data + size, nullptr, false);
    if (args.is_discarded()) args = fw::Json(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    if (waits_on_the_service_page(name, args)) return 0;
    auto answer = h.driver.invoke("main", name, std::move(args));
    if (!h.driver.pump_until([&] { return answer->done(); }, std::chrono::seconds(5))) std::abort();
    h.driver.settle();
    if (answer->count.load() != 1) std::abort();
    return 0;
}
