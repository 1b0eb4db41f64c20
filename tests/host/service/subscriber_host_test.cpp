// Subscriber imports and the auto-add exchange in the real host under Xvfb:
// the import windows load the service's fakes through the build's proxy under
// the session signed in in "ivlo-substack", and the exchange talks to the
// backend's fake on the build's API port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture_fakes_process.hpp"
#include "fw/log.hpp"
#include "host.hpp"
#include "service_checks.hpp"
#include "service_host.hpp"

namespace svctest {
namespace {

namespace fs = std::filesystem;
using hosttest::env_or_empty;
using hosttest::eventually;
using hosttest::Fakes;

// The same token goes to the backend's fake and to the host. It is distinctive so that the
// auto-add test can search the log lines and the service's recorded traffic for it.
constexpr const char* kToken = "tok-subscriber-5ecret";
// Common prefix of the exchange's two endpoints; the tests append "/claim" or "/result".
const std::string kAuto = "/creator-selling/email/substack/auto";

// Makes the session view and signs in there, as the user would; the import windows share its cookies.
void sign_in_to_substack(Driver& d) {
    // This only requires that some answer arrives. Its "ok" is not looked at, because nobody is
    // signed in yet.
    ASSERT_TRUE(d.invoke("substack_read_profile"));
    sign_in(d);
}

// A snapshot of the labels open at this moment. Windows open and close while the host runs, so
// callers poll it with eventually before they keep a result.
std::vector<std::string> import_windows(Driver& d) {
    std::vector<std::string> out;
    for (auto& w : d.app().windows())
        if (w.label().starts_with("substack-import-")) out.push_back(w.label());
    return out;
}

// Unwraps {"ok": true, "value": ...}. A missing or failed answer becomes the string "no answer",
// so a comparison fails with readable text instead of reading an empty optional.
Json value_of(const std::optional<Json>& answer) {
    return answer && answer->value("ok", false) ? answer->value("value", Json()) : Json("no answer");
}

// White space the engine folds in titles, in values read from the service.
const Json kAccount = {
    {"id", 7},
    {"handle", "ann"},
    {"name", "Ann  Lee"},
    {"publicationUsers",
     {{{"role", "admin"}, {"publication", {{"id", 12}, {"name", "Ann's  \tLetters"}, {"subdomain", "ann"}}}},
      {{"role", "reader"}, {"publication", {{"id", 13}, {"name", "Other"}, {"subdomain", "other"}}}}}}};

// Each test gets a new fixture, so the fakes and folders are set up again for every one. A fatal
// failure in SetUp keeps the test body from running.
class SubscriberSession : public ::testing::Test {
  protected:
    void SetUp() override {
        root = prepare_folders();
        ASSERT_TRUE(fakes.ok()) << "the services' fakes did not start";
        ServiceFakes::account(kAccount);
    }
    ServiceFakes fakes;
    std::string root;
};

// An account that administers many publications with long non-ASCII names: the
// inspection's encoded answer is several times what one title carries.
std::pair<Json, Json> many_publications() {
    // The expected list starts with publication 12 alone: in kAccount the user is only a "reader"
    // of 13, which must be left out. Ids are numbers in the account but strings in the answer, and
    // the name keeps its double space and tab.
    Json account = kAccount, listed = Json::array({{{"id", "12"}, {"name", "Ann's  \tLetters"}, {"subdomain", "ann"}}});
    // Both "admin" and "owner" must count as administering: k = 0 gives id 100, "pub0", admin, and
    // k = 1 gives id 101, "pub1", owner. With publication 12 the answer should hold 15 entries, in
    // this order, since arrays are compared element by element.
    for (int k = 0; k < 14; ++k) {
        const std::string id = std::to_string(100 + k), sub = "pub" + std::to_string(k);
        const std::string name = "Zażółć gęślą jaźń — Łódzkie wieści nr " + std::to_string(k) + " ✓ ß";
        account["publicationUsers"].push_back({{"role", k % 2 ? "owner" : "admin"},
                                               {"publication", {{"id", 100 + k}, {"name", name}, {"subdomain", sub}}}});
        listed.push_back({{"id", id}, {"name", name}, {"subdomain", sub}});
    }
    return {account, listed};
}

TEST_F(SubscriberSession, AnInspectionAndAnImportOfFiveAddressesRunInWindowsOfTheirOwn) {
    const Json emails = {"a1@x.io", "a2@x.io", "a3@x.io", "a4@x.io", "a5@x.io"};
    const auto [account, listed] = many_publications();
    // Replaces the account SetUp installed, before the host starts and can read it.
    ServiceFakes::account(account);
    std::optional<Json> inspected, imported;
    std::vector<std::string> left;
    // Answers are stored in variables outside the lambda and checked once the host has ended. A
    // failed ASSERT inside the lambda leaves only the lambda, not the test.
    int code = run_host([&](Driver& d) {
        ASSERT_TRUE(d.main_ready());
        sign_in_to_substack(d);
        inspected = d.invoke("substack_subscriber_import", {{"payload", {{"action", "inspect"}}}}, 90s);
        imported = d.invoke(
            "substack_subscriber_import",
            {{"payload", {{"action", "import"}, {"accountId", "7"}, {"publicationId", "12"}, {"emails", emails}}}},
            90s);
        // A window may close a little after its answer arrives, so this waits up to 10 s. Reading
        // the list again afterwards lets the last check see any window that stayed.
        eventually([&] { return import_windows(d).empty(); }, 10s);
        left = import_windows(d);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(
        value_of(inspected),
        (Json{{"ok", true}, {"session", {{"accountId", "7"}, {"accountLabel", "@ann"}, {"publications", listed}}}}));
    EXPECT_EQ(value_of(imported), (Json{{"ok", true}, {"status", "submitted"}}));
    Json adds = ServiceFakes::control("GET", "/__fake/subscriber-adds");
    ASSERT_TRUE(adds.is_array());
    // All five addresses must go out in one request, not one request each.
    ASSERT_EQ(adds.size(), 1u) << adds.dump();
    // The body is compared as raw text, so key order and the comma-joined addresses count too. The
    // payload's publication id "12" has to arrive as the number 12.
    EXPECT_EQ(adds[0]["body"],
              R"({"email":"a1@x.io,a2@x.io,a3@x.io,a4@x.io,a5@x.io","subscription":false,"sendEmail":false,)"
              R"("publication_id":12})");
    EXPECT_EQ(adds[0]["session"], true) << "the import window carried the signed-in session";
    EXPECT_TRUE(left.empty()) << "every import window is closed";
}

// The service's home page never loads in the import window, so the script never runs.
TEST_F(SubscriberSession, AnImportWindowThatNeverAnswersTimesOutAndCloses) {
    ServiceFakes::route({{"host", "substack.com"}, {"path", "/home"}, {"hold", true}});
    std::optional<Json> answer;
    std::vector<std::string> during, after;
    std::string shot;
    // The closing 180 s exceeds the waits inside, which come to at most 20 + 100 + 10 = 130 s.
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            // The invoke blocks its thread until the import gives up, so it runs on a second one
            // while this thread looks at the windows and takes the screenshot.
            std::thread waiter([&] {
                answer = d.invoke(
                    "substack_subscriber_import",
                    {{"payload",
                      {{"action", "import"}, {"accountId", "7"}, {"publicationId", "12"}, {"emails", {"a@x.io"}}}}},
                    100s);
            });
            eventually([&] { return !import_windows(d).empty(); }, 20s);
            during = import_windows(d);
            if (!env_or_empty("IVLO_TEST_SHOTS").empty()) fs::create_directories(env_or_empty("IVLO_TEST_SHOTS"));
            hosttest::Screen screen;
            shot = screen.screenshot("subscriber-import-waiting");
            // The thread writes answer and uses d by reference, so it must finish before the
            // lambda returns. The import has its answer by then, and the window is expected to go.
            waiter.join();
            eventually([&] { return import_windows(d).empty(); }, 10s);
            after = import_windows(d);
        },
        180s);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(during, std::vector<std::string>{"substack-import-1"});
    // A timeout reports "uncertain", distinct from the "not_sent" of a rejected batch, even though
    // the check below shows that no add reached the service.
    EXPECT_EQ(
        value_of(answer),
        (Json{{"ok", false},
              {"status", "uncertain"},
              {"error", "Substack did not respond. Check your sign-in and Subscribers page before trying again."}}));
    EXPECT_TRUE(after.empty());
    EXPECT_TRUE(ServiceFakes::control("GET", "/__fake/subscriber-adds").empty());
    EXPECT_FALSE(shot.empty()) << "no screenshot of the screen while the import waited";
    std::printf("screenshot while the import waited: %s\n", shot.c_str());
}

TEST_F(SubscriberSession, TwoAutoAddBatchesAreImportedAndTheFailureIsReportedBack) {
    // Every claim says "more": true, so what ends the exchange is the outcome of a batch and not
    // the backend running out.
    auto batch = [](const std::string& id, Json emails) {
        return Json{{"body",
                     {{"enabled", true},
                      {"publicationId", "12"},
                      {"accountId", "7"},
                      {"more", true},
                      {"batch", {{"batchId", id}, {"emails", std::move(emails)}}}}}};
    };
    // The second batch holds no valid address, so it should fail without any request to the
    // service.
    Fakes backend(root,
                  {{"token", kToken},
                   {"autoAdd", {{"claims", {batch("b1", {"a@x.io", "b@x.io"}), batch("b2", {"not-an-address"})}}}}});
    ASSERT_TRUE(backend.started()) << "the backend's fake did not start";
    // Must exist before the host starts, as the lines it is asked for are logged during the run.
    fw::log::CaptureSink sink;
    int code = run_host(
        [&](Driver& d) {
            ASSERT_TRUE(d.main_ready());
            // Gives the host its token and the address of the backend's fake; the exchange needs
            // both before the nudge.
            auto set = d.invoke("set_desktop_state",
                                {{"refreshToken", kToken},
                                 {"apiBaseUrl", "http://127.0.0.1:" + env_or_empty("IVLO_FAKE_API_PORT") + "/"}});
            ASSERT_TRUE(set && set->value("ok", false)) << (set ? set->dump() : "no answer");
            sign_in_to_substack(d);
            // Confirms that the signed-in account is the one the batches name before the exchange
            // starts.
            ASSERT_EQ(value_of(d.invoke("substack_read_profile")).value("handle", ""), "ann");
            // The nudge answers null and says nothing of the outcome, so the test follows the
            // exchange through the backend's requests and the log.
            EXPECT_EQ(value_of(d.invoke("substack_subscriber_sync_nudge")), Json(nullptr));
            // The pass logs a batch's outcome once the backend has taken its result.
            eventually(
                [&] {
                    return backend.requests(kAuto + "/result").size() >= 2 &&
                           sink.contains(fw::log::Level::Info, "ombrel_desktop_lib::substack_subscriber_sync",
                                         "substack: auto-add batch b2 -> not_sent");
                },
                150s);
            eventually([&] { return import_windows(d).empty(); }, 10s);
        },
        220s);
    EXPECT_EQ(code, 0);
    auto claims = backend.requests(kAuto + "/claim");
    auto results = backend.requests(kAuto + "/result");
    // The success of b1 leads to a second claim; the failure of b2 means there is no third,
    // although its claim also said "more".
    EXPECT_EQ(claims.size(), 2u) << "the failed batch ends the exchange";
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["body"], (Json{{"batchId", "b1"}, {"status", "submitted"}}));
    EXPECT_EQ(results[1]["body"],
              (Json{{"batchId", "b2"},
                    {"status", "not_sent"},
                    {"error", "Open Substack in the Ivlo app or browser and check your account again."}}));
    for (const auto& r : claims) EXPECT_EQ(r["body"], Json::object());
    for (const auto& r : backend.requests(kAuto + "/claim")) EXPECT_EQ(r["auth"], std::string("Bearer ") + kToken);
    for (const auto& r : results) EXPECT_EQ(r["auth"], std::string("Bearer ") + kToken);

    Json adds = ServiceFakes::control("GET", "/__fake/subscriber-adds");
    // Only b1 produced an add; b2 never got as far as the service.
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0]["body"],
              R"({"email":"a@x.io,b@x.io","subscription":false,"sendEmail":false,"publication_id":12})");
    EXPECT_TRUE(sink.contains(fw::log::Level::Info, "ombrel_desktop_lib::substack_subscriber_sync",
                              "substack: auto-add batch b1 -> submitted"));
    EXPECT_TRUE(sink.contains(fw::log::Level::Info, "ombrel_desktop_lib::substack_subscriber_sync",
                              "substack: auto-add batch b2 -> not_sent"));
    EXPECT_FALSE(sink.contains_text(kToken)) << "the token is in a log line";
    Json seen = ServiceFakes::control("GET", "/__fake/seen");
    ASSERT_TRUE(seen.is_string());
    EXPECT_EQ(seen.get<std::string>().find(kToken), std::string::npos) << "the token reached the service";
    // Shows that the record does hold the import's traffic, so the missing token above is not just
    // the result of an empty record.
    EXPECT_NE(seen.get<std::string>().find("/api/v1/subscriber/add"), std::string::npos);
}

}  // namespace
}  // namespace svctest
