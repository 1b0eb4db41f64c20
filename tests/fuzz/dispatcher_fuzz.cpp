// Raw message text from a page for every command, through the bridge's own
// reader and the dispatcher: no crash, and exactly one answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "dispatcher.hpp"
#include "fw/app.hpp"
#include "fw/backend.hpp"
#include "fw/headless.hpp"
#include "fw/log.hpp"
#include "fw/shortcuts.hpp"
#include "host.hpp"
#include "lib.hpp"
#include "substack.hpp"
#include "substack_records.hpp"

namespace {

// Commands whose bodies wait (up to minutes) on the service's page, which no
// page plays here, or on the network, are left out; a call without its payload
// or path is refused while its arguments are read, so it still runs, as does an
// import whose action is refused before any window is made, and an article
// draft for no publication the service's view could go to.
bool waits_on_the_service_page(const std::string& name, const fw::Json& args) {
    if (name == "substack_read_profile" || name == "substack_read_publication") return true;
    if (name == "substack_read_bookmarks_page") return true;
    auto member = [&](const char* key) -> const fw::Json* {
        if (!args.is_object()) return nullptr;
        auto it = args.find(key);
        return it == args.end() ? nullptr : &*it;
    };
    if (name == "substack_article_prepare") {
        const fw::Json* p = member("payload");
        if (!p) return false;
        auto payload =
            ivlo::parse_schedule_article_payload(p->dump(-1, ' ', false, fw::Json::error_handler_t::replace));
        return payload.ok() && ivlo::publication_base_url(payload->publication, {});
    }
    if (name == "substack_subscriber_import") {
        // Only a payload whose action passes opens an import window and waits on it.
        const fw::Json* p = member("payload");
        return p && p->is_object() && p->contains("action") &&
               ((*p)["action"] == "import" || (*p)["action"] == "inspect");
    }
    // A read of the photo service waits on its page; the composer's downloads wait on the network.
    if (name == "instagram_read_page") return member("path") != nullptr;
    if (name == "x_article_prepare") return member("payload") != nullptr;
    return false;
}

struct Host {
    fw::headless::Driver driver;
    fw::App app;
    std::vector<std::pair<std::string, bool>> commands = ivlo::command_table();
    std::string secret;
    Host() {
        fw::log::set_filter("off");
        fw::Builder b;
        b.backend(driver.backend());
        ivlo::configure(b);
        b.plugin(fw::make_model_shortcuts());
        app = b.build(ivlo::generated_context()).value();
        app.run();
        driver.settle();
        secret = driver.window("main")->secret;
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
    // The first byte picks the command (one past the table is an unknown name);
    // the rest is the payload's text as the page's bridge would place it, or,
    // two past the table, the whole message (whose secret the fuzzer cannot know).
    size_t pick = data[0] % (h.commands.size() + 2);
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string text;
    if (pick <= h.commands.size()) {
        const std::string name = pick < h.commands.size() ? h.commands[pick].first : std::string("no_such_command");
        text.append(R"({"s":")").append(h.secret).append(R"(","cmd":")").append(name).append(R"(","payload":)");
        text.append(rest).append("}");
    } else {
        text.assign(rest);
    }
    // What the host will read, members the payload text added included.
    fw::BridgeMessage m;
    if (fw::parse_bridge_message(text.data(), text.size(), m).ok() && m.command &&
        waits_on_the_service_page(*m.command, m.payload.is_null() ? fw::Json::object() : m.payload))
        return 0;
    auto answer = h.driver.post_message("main", text);
    if (!h.driver.pump_until([&] { return answer->done(); }, std::chrono::seconds(5))) std::abort();
    h.driver.settle();
    if (answer->count.load() != 1) std::abort();
    return 0;
}
