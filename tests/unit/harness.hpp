// A host on the headless backend: the test thread is the main thread.
#pragma once

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "fw/app.hpp"
#include "fw/headless.hpp"
#include "fw/log.hpp"
#include "fw/shortcuts.hpp"
#include "host.hpp"
#include "lib.hpp"

namespace ivlo::testing {

struct Harness {
    fw::headless::Driver driver;
    fw::App app;

    // `with_host` registers the host's own facilities, states and hooks.
    // `prepare` runs before the application starts (faults, monitors).
    explicit Harness(bool with_host = true, std::function<void(fw::Builder&)> extra = {},
                     std::optional<fw::Context> ctx = std::nullopt,
                     std::function<void(fw::headless::Driver&)> prepare = {}) {
        if (prepare) prepare(driver);
        fw::Builder b;
        b.backend(driver.backend());
        if (with_host) configure(b);
        if (extra) extra(b);
        // After `extra`, so that a test's own shortcut facility is the one found.
        if (with_host) b.plugin(fw::make_model_shortcuts());
        auto built = b.build(ctx ? *ctx : generated_context());
        if (!built.ok()) throw std::runtime_error(built.error().text);
        app = built.value();
        app.run();  // headless: runs the ready sequence, then returns
        driver.settle();
    }

    // Sends an invoke as the page of `label` and waits for its one answer.
    std::shared_ptr<fw::headless::Answer> call(const std::string& cmd, fw::Json args = fw::Json::object(),
                                               const std::string& label = "main") {
        auto a = driver.invoke(label, cmd, std::move(args));
        driver.pump_until([&] { return a->done(); });
        driver.settle();
        return a;
    }
};

}  // namespace ivlo::testing
