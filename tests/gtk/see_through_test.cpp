// See-through windows on a screen with and without a compositor. Xvfb has
// none; the test plays one by owning the compositor selection, which is what
// the toolkit watches.
#include <gtest/gtest.h>

#include "harness.hpp"

// After the test library: Xlib's macros (None, Status, Bool) would break its headers.
#include <X11/Xlib.h>

namespace gtktest {
namespace {

// Owns "_NET_WM_CM_S0" while claimed, as a compositing manager does.
class CompositorSelection {
  public:
    CompositorSelection() : d_(XOpenDisplay(nullptr)) {
        if (d_) owner_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    }
    ~CompositorSelection() {
        if (d_) XCloseDisplay(d_);
    }
    void claim(bool on) {
        Atom cm = XInternAtom(d_, "_NET_WM_CM_S0", False);
        XSetSelectionOwner(d_, cm, on ? owner_ : None, CurrentTime);
        XSync(d_, False);
    }

  private:
    Display* d_;
    Window owner_ = 0;
};

// Reads the root's mark before anything else of the page runs, then follows
// it while the test claims and lets go of the selection.
const char* kFollow = R"JS(
  const opaque = () => document.documentElement.hasAttribute("data-desktop-opaque");
  const until = async (want) => {
    for (let i = 0; i < 300 && opaque() !== want; i++) await new Promise((r) => setTimeout(r, 20));
    return opaque();
  };
  const seen = { first: window.firstOpaque };
  await I.invoke("compositor", { on: true });
  seen.composited = await until(false);
  await I.invoke("compositor", { on: false });
  seen.bare = await until(true);
  report(seen);)JS";

TEST(SeeThrough, PagesLearnWhetherTheWindowShowsThrough) {
    struct Case {
        const char* name;
        std::function<void(fw::WindowConfig&)> set;
        Json want;
    };
    const Case cases[] = {
        {"transparent", [](fw::WindowConfig& c) { c.transparent = true; },
         Json{{"first", true}, {"composited", false}, {"bare", true}}},
        {"clear background",
         [](fw::WindowConfig& c) {
             c.background_color = fw::Color{0, 0, 0, 0};
         },
         Json{{"first", true}, {"composited", false}, {"bare", true}}},
        // An opaque window is never marked: its page has nothing to change.
        {"opaque",
         [](fw::WindowConfig& c) {
             c.background_color = fw::Color{10, 20, 30, 255};
         },
         Json{{"first", false}, {"composited", false}, {"bare", false}}},
    };
    CompositorSelection cm;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cm.claim(false);
        TestApp t;
        t.assets->put("/index.html", app_page(kFollow,
                                              "<script>window.firstOpaque = document.documentElement.hasAttribute("
                                              "'data-desktop-opaque');</script>"));
        fw::WindowConfig cfg{.label = "card", .url = "index.html"};
        cfg.decorations = false;
        c.set(cfg);
        t.windows.push_back(cfg);
        t.handler = [&cm](fw::Invoke& inv) {
            if (inv.command != "compositor") return false;
            cm.claim(inv.args.value("on", false));
            inv.resolver.resolve(nullptr);
            return true;
        };
        ASSERT_EQ(t.run(), 0) << "the page never reported";
        EXPECT_EQ(*t.reported, c.want);
    }
}

}  // namespace
}  // namespace gtktest
