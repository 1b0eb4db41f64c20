/*
 * Runs the second-start and deep-link handlers against a headless host and reads back what the
 * page receives. LinkHost hides main and listens on it before a case begins, so a visible window
 * or a delivery comes from the handler under test. A case calls a handler, settles the driver, and
 * then compares the deliveries with the link that get_pending_deep_link hands out.
 */
#include "deep_link.hpp"
#include "fw/session.hpp"
#include "harness.hpp"
#include "states.hpp"

namespace ivlo {
namespace {

using fw::Json;
using testing::Harness;

struct LinkHost : Harness {
    LinkHost()
        : Harness(true, [](fw::Builder& b) {
              b.plugin(std::make_shared<fw::XdgDeepLinks>(std::vector<std::string>{"ivlo"},
                                                          std::vector<std::string>{"/usr/bin/ivlo"}));
          }) {
        (void)app.get_window("main")->hide();
        driver.listen("main", "deep-link", 5);
    }
    std::vector<Json> links() {
        std::vector<Json> out;
        for (auto& d : driver.deliveries("main", "deep-link")) out.push_back(d.message["payload"]);
        return out;
    }
};

TEST(SecondStart, ShowsMainAndEmitsOnlyForOneLinkOfTheScheme) {
    // The first argument is the program path, so a link is taken only as the sole argument after
    // it. The accepted one comes out normalised: the scheme in lower case, the blank as %20, while
    // "Open" keeps its capital.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<Json> events;
    } cases[] = {
        {"no arguments", {"/usr/bin/ivlo"}, {}},
        {"one link", {"/usr/bin/ivlo", "IVLO://Open/a b?q=1#f"}, {"ivlo://Open/a%20b?q=1#f"}},
        {"link and more", {"/usr/bin/ivlo", "ivlo://x", "--flag"}, {}},
        {"https link", {"/usr/bin/ivlo", "https://example.com/"}, {}},
    };
    for (const auto& c : cases) {
        LinkHost h;
        on_second_instance(h.app, c.args, "/");
        h.driver.settle();
        auto main = h.driver.window("main");
        EXPECT_TRUE(main->visible && main->focused) << c.name;
        EXPECT_EQ(h.links(), c.events) << c.name;
        auto first = h.call("get_pending_deep_link")->value;
        EXPECT_EQ(first, c.events.empty() ? Json(nullptr) : c.events.back()) << c.name;
        // The first read took the link, so a second one finds nothing.
        EXPECT_EQ(h.call("get_pending_deep_link")->value, Json(nullptr)) << c.name;
    }
}

TEST(SecondStart, TwoLinksArriveInOrderAndTheNewestStaysPending) {
    LinkHost h;
    on_second_instance(h.app, {"/usr/bin/ivlo", "ivlo://one"}, "/");
    on_second_instance(h.app, {"/usr/bin/ivlo", "ivlo://two"}, "/");
    h.driver.settle();
    EXPECT_EQ(h.links(), (std::vector<Json>{"ivlo://one", "ivlo://two"}));
    EXPECT_EQ(h.call("get_pending_deep_link")->value, Json("ivlo://two"));
}

TEST(DeepLinkEvent, MalformedPayloadsAreIgnoredWhole) {
    for (const char* payload : {"null", "\"ivlo://x\"", "[\"ivlo://ok\", 3]", "[\"ivlo://ok\", \"no url\"]", "{"}) {
        LinkHost h;
        on_deep_link(h.app, payload);
        h.driver.settle();
        EXPECT_TRUE(h.links().empty()) << payload;
        EXPECT_FALSE(h.driver.window("main")->visible) << payload;
    }
    LinkHost h;
    on_deep_link(h.app, R"(["ivlo://a","ivlo://b"])");
    h.driver.settle();
    EXPECT_EQ(h.links(), (std::vector<Json>{"ivlo://a", "ivlo://b"}));
}

}  // namespace
}  // namespace ivlo
