// The backend's GLib helpers: a callable run once on the main loop, and the
// owner of a GObject reference.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "glib_util.hpp"

namespace {

// Counts its own destruction, so a test tells a callable freed from one leaked.
struct Token {
    std::atomic<int>* freed;
    ~Token() { ++*freed; }
};

void spin_until(const std::atomic<int>& value, int want) {
    for (int i = 0; i < 10000 && value.load() < want; ++i) g_main_context_iteration(nullptr, FALSE);
}

TEST(GLibUtil, IdleOnceRunsOnTheLoopOnceAndFreesWhatItHolds) {
    std::atomic<int> ran{0}, freed{0};
    std::thread::id ran_on;
    // Posted from another thread with a move-only capture: it runs on the
    // thread that iterates the loop, once, and its state goes with it.
    std::thread([&] {
        fw::gtk::idle_once([&, t = std::unique_ptr<Token>(new Token{&freed})] {
            ran_on = std::this_thread::get_id();
            ++ran;
        });
    }).join();
    EXPECT_EQ(ran.load(), 0);
    spin_until(freed, 1);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(ran.load(), 1);
}

TEST(GLibUtil, GObjectPtrDropsItsReferenceUnlessReleased) {
    GObject* obj = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    gpointer alive = obj;
    g_object_add_weak_pointer(obj, &alive);
    g_object_ref(obj);  // one reference for each owner below
    {
        fw::gtk::GObjectPtr<GObject> a(obj);
        fw::gtk::GObjectPtr<GObject> b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), obj);
    }
    // The move left one owner, which dropped one reference.
    ASSERT_NE(alive, nullptr);
    GObject* kept = nullptr;
    {
        fw::gtk::GObjectPtr<GObject> c(obj);
        kept = c.release();
    }
    ASSERT_NE(alive, nullptr);
    fw::gtk::GObjectPtr<GObject> d(kept);
    d.reset();
    EXPECT_EQ(alive, nullptr);
}

}  // namespace
