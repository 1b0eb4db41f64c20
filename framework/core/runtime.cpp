/*
 * Runs tasks on a pool of threads that grows on demand, and fires timers from a heap ordered by
 * due time. In real time a scheduler thread waits for the earliest timer; under the virtual clock,
 * advance() fires timers on the calling thread and waits for the pool to settle. Delayed and
 * repeating tasks only hop from the timer to the pool, so they run on pool threads. The virtual
 * clock has to be installed before the first timer, because adding a timer without it starts the
 * real-time thread. SerialLane and Turn build ordering on top of spawn() and sleep_for().
 */
#include "fw/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "fw/log.hpp"

namespace fw {
namespace {

using SteadyClock = std::chrono::steady_clock;

class RealClock : public Clock {
  public:
    Duration steady_now() const override { return SteadyClock::now().time_since_epoch(); }
    Duration system_now() const override { return std::chrono::system_clock::now().time_since_epoch(); }
};

RealClock g_real_clock;
std::shared_ptr<VirtualClock> g_virtual;  // set once by tests, before any timer
std::atomic<const Clock*> g_clock{&g_real_clock};

// ---- worker pool ----

class Pool {
  public:
    static Pool& get() {
        static Pool* p = new Pool();  // lives until the process ends; workers may still run at exit
        return *p;
    }

    void spawn(std::function<void()> task) {
        std::unique_lock lk(mu_);
        q_.push_back(std::move(task));
        // waking_ counts sleepers already notified but not yet up. With one idle worker and two
        // quick spawns, the first notifies it and the second sees 1 > 1 fail and starts a thread,
        // instead of both relying on the same sleeper. At kMaxThreads the task simply waits in the
        // queue.
        if (idle_ > waking_) {
            ++waking_;
            cv_.notify_one();
        } else if (threads_ < kMaxThreads) {
            ++threads_;
            std::thread([this] { loop(); }).detach();
        }
    }

    size_t busy() {
        std::lock_guard lk(mu_);
        return q_.size() + running_;
    }

    void sleeping(int delta) {  // +1 or -1
        std::lock_guard lk(mu_);
        sleeping_ = static_cast<size_t>(static_cast<long>(sleeping_) + delta);
    }

    bool quiet() {
        std::lock_guard lk(mu_);
        // Workers blocked in a virtual sleep_for() count as quiet, since only advancing the clock
        // can wake them. sleeping_ can exceed running_ because threads outside the pool may sleep
        // too.
        return q_.empty() && running_ <= sleeping_;
    }

  private:
    static constexpr size_t kMinThreads = 4;
    static constexpr size_t kMaxThreads = 256;

    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (q_.empty()) {
                ++idle_;
                bool got = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !q_.empty(); });
                --idle_;
                if (waking_ > 0) --waking_;
                // A worker that found nothing for 30 seconds ends, but only while more than
                // kMinThreads exist.
                if (!got && threads_ > kMinThreads) {
                    --threads_;
                    return;
                }
                continue;
            }
            auto task = std::move(q_.front());
            q_.pop_front();
            ++running_;
            // The task runs without the lock, so it can call spawn() itself.
            lk.unlock();
            // An exception leaving a thread's function would end the process, so it is logged here
            // and the worker carries on.
            try {
                task();
            } catch (const std::exception& e) {
                FW_ERROR("fw::runtime", "worker task threw: {}", e.what());
            } catch (...) { FW_ERROR("fw::runtime", "worker task threw"); }
            // Destroys the captured state while unlocked, because its destructors may call back
            // into the pool, and before running_ drops, so quiet() cannot report true too early.
            task = nullptr;
            lk.lock();
            --running_;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    size_t threads_ = 0, idle_ = 0, waking_ = 0, running_ = 0;
    size_t sleeping_ = 0;
};

// ---- timers ----

struct Entry {
    Duration due;
    uint64_t seq;
    std::function<void()> fire;  // runs on the scheduler's side; must be quick
    // Turns the priority queue into a min-heap on due. seq breaks ties, so timers due at the same
    // moment fire in the order they were added.
    bool operator>(const Entry& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

class Scheduler {
  public:
    static Scheduler& get() {
        static Scheduler* s = new Scheduler();
        return *s;
    }

    void add(Duration due, std::function<void()> fire) {
        std::lock_guard lk(mu_);
        heap_.push(Entry{due, seq_++, std::move(fire)});
        if (!g_virtual && !thread_started_) {
            thread_started_ = true;
            std::thread([this] { loop(); }).detach();
        }
        // The new entry may be due before the one the scheduler thread is waiting for, so it has
        // to look again.
        cv_.notify_all();
    }

    // Virtual time: fire everything due up to `target`, step by step.
    void advance_to(VirtualClock& vc, Duration target, std::atomic<int64_t>& now) {
        // Time moves to one due point after another, not straight to the target. Advancing by 25
        // with a tick every 10 fires at 10 and 20, each task reading that time from the clock, and
        // then sets 25.
        for (;;) {
            std::vector<Entry> due;
            {
                std::unique_lock lk(mu_);
                if (heap_.empty() || heap_.top().due > target) {
                    now = target.count();
                    return;
                }
                Duration t = heap_.top().due;
                // An entry already overdue fires at the current time; the clock does not go back.
                if (t.count() > now) now = t.count();
                while (!heap_.empty() && heap_.top().due <= Duration(now.load())) {
                    due.push_back(heap_.top());
                    heap_.pop();
                }
            }
            (void)vc;
            for (auto& e : due) e.fire();
            // Tasks just started may add timers that are still due before the target, so they must
            // settle before the heap is read again.
            wait_idle(std::chrono::seconds(10));
        }
    }

  private:
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (heap_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto now = g_real_clock.steady_now();
            if (heap_.top().due > now) {
                // Wakes at the due time or when add() notifies; in both cases the loop reads the
                // top of the heap afresh.
                cv_.wait_until(
                    lk, SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(heap_.top().due)));
                continue;
            }
            Entry e = heap_.top();
            heap_.pop();
            // Callbacks run unlocked but one after another on this thread, so a slow one delays
            // the timers behind it.
            lk.unlock();
            e.fire();
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
    uint64_t seq_ = 0;
    bool thread_started_ = false;
};

std::mutex g_pump_mu;
std::function<void()> g_pump;

}  // namespace

struct VirtualClock::Impl {
    std::atomic<int64_t> steady{0};
    std::atomic<int64_t> system_offset{0};  // system = offset + steady
};

VirtualClock::VirtualClock(Duration system_start) : impl_(std::make_shared<Impl>()) {
    impl_->system_offset = system_start.count();
}
Duration VirtualClock::steady_now() const { return Duration(impl_->steady.load()); }
Duration VirtualClock::system_now() const { return Duration(impl_->system_offset.load() + impl_->steady.load()); }
void VirtualClock::set_system(Duration since_epoch) {
    // With steady at 5, setting 100 stores an offset of 95; advancing by 10 then gives a system
    // time of 110.
    impl_->system_offset = since_epoch.count() - impl_->steady.load();
}
void VirtualClock::advance(Duration d) {
    Scheduler::get().advance_to(*this, steady_now() + d, impl_->steady);
    wait_idle(std::chrono::seconds(10));
}

std::shared_ptr<VirtualClock> install_virtual_clock() {
    if (!g_virtual) {
        g_virtual = std::make_shared<VirtualClock>();
        g_clock = g_virtual.get();
    }
    return g_virtual;
}

const Clock& clock() { return *g_clock.load(); }

uint64_t now_unix_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().system_now()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void spawn(std::function<void()> task) { Pool::get().spawn(std::move(task)); }

void sleep_for(Duration d) {
    if (!g_virtual) {
        std::this_thread::sleep_for(d);
        return;
    }
    struct Wake {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto w = std::make_shared<Wake>();
    // Counted as asleep before the timer exists, so wait_idle() does not wait for a thread that
    // needs the clock to move. Some other thread has to call advance().
    Pool::get().sleeping(+1);
    Scheduler::get().add(clock().steady_now() + d, [w] {
        // Counted awake before the scheduler waits for idleness again.
        Pool::get().sleeping(-1);
        std::lock_guard lk(w->mu);
        w->done = true;
        w->cv.notify_all();
    });
    std::unique_lock lk(w->mu);
    // The predicate covers a timer that fired before this wait began.
    w->cv.wait(lk, [&] { return w->done; });
}

void TimerHandle::cancel() {
    // Only sets the flag. The heap entry stays until it is due and then does nothing; a task
    // already running is not interrupted.
    if (cancelled_) *cancelled_ = true;
}
bool TimerHandle::active() const { return cancelled_ && !*cancelled_; }

TimerHandle spawn_after(Duration delay, std::function<void()> task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Heap entries are copied when they are taken out, so the task sits behind a shared pointer
    // and its own state is not duplicated.
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    Scheduler::get().add(clock().steady_now() + delay, [cancelled, shared] {
        // The flag is tested here and again on the pool thread, because cancel() may come while
        // the task is queued. After the run it is set, which makes active() false.
        if (*cancelled) return;
        spawn([cancelled, shared] {
            if (!*cancelled) (*shared)();
            *cancelled = true;
        });
    });
    return TimerHandle(cancelled);
}

namespace {
void schedule_tick(Duration due, Duration period, std::shared_ptr<std::atomic<bool>> cancelled,
                   std::shared_ptr<std::function<void()>> task) {
    Scheduler::get().add(due, [due, period, cancelled, task] {
        if (*cancelled) return;
        spawn([due, period, cancelled, task] {
            if (*cancelled) return;
            // For a tick due at 100 with period 10 that starts at 103, the next is due at 113, not
            // 110. It is added only after the task returns, so runs of one timer never overlap.
            Duration start = clock().steady_now();
            (*task)();
            // A late tick moves the whole schedule instead of catching up in a burst.
            Duration next = std::max(due + period, start + period);
            if (!*cancelled) schedule_tick(next, period, cancelled, task);
        });
    });
}
}  // namespace

TimerHandle spawn_every(Duration first_delay, Duration period, std::function<void()> task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    schedule_tick(clock().steady_now() + first_delay, period, cancelled,
                  std::make_shared<std::function<void()>>(std::move(task)));
    return TimerHandle(cancelled);
}

size_t pool_busy() { return Pool::get().busy(); }

bool wait_idle(Duration limit) {
    // The limit is measured in real time even under the virtual clock.
    auto deadline = SteadyClock::now() + limit;
    int quiet_rounds = 0;
    while (SteadyClock::now() < deadline) {
        std::function<void()> pump;
        {
            std::lock_guard lk(g_pump_mu);
            // Copied so that the pump runs without g_pump_mu held.
            pump = g_pump;
        }
        if (pump) pump();
        if (Pool::get().quiet()) {
            // Twice in a row: a task that just posted to the main thread gets served.
            if (++quiet_rounds >= 2) return true;
        } else {
            quiet_rounds = 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// ---- ordered work ----

void PendingWork::add() {
    std::lock_guard lk(mu_);
    ++pending_;
}

void PendingWork::done() {
    std::lock_guard lk(mu_);
    // Surplus calls at zero are ignored.
    if (pending_ > 0 && --pending_ == 0) cv_.notify_all();
}

bool PendingWork::wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pending_ == 0; });
}

void SerialLane::run(std::function<void()> task) {
    // Counted before it is queued, so wait() cannot see zero while this task is outstanding.
    if (pending_) pending_->add();
    {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(task));
        // At most one drain runs at a time, which keeps the tasks in order. It captures this, so
        // the lane must outlive it.
        if (draining_) return;
        draining_ = true;
    }
    spawn([this] { drain(); });
}

void SerialLane::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lk(mu_);
            if (queue_.empty()) {
                // Cleared under the same lock as the empty check. A later run() then sees false
                // and starts a new drain, so its task is not stranded.
                draining_ = false;
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
        if (pending_) pending_->done();
    }
}

// Polls the flag and holds mu only for the look, not for the whole turn. The flag is tried before
// the deadline, so an expired limit still gets one attempt; after that the constructor returns
// without the turn, and the destructor then leaves busy alone.
Turn::Turn(std::mutex& mu, bool& busy, std::optional<Duration> until) : mu_(mu), busy_(busy) {
    constexpr auto kStep = std::chrono::milliseconds(20);
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (!busy_) {
                busy_ = true;
                held_ = true;
                return;
            }
        }
        if (until && clock().steady_now() >= *until) return;
        sleep_for(kStep);
    }
}

Turn::~Turn() {
    if (!held_) return;
    std::lock_guard lk(mu_);
    busy_ = false;
}

namespace detail {
void set_idle_pump(std::function<void()> pump) {
    std::lock_guard lk(g_pump_mu);
    g_pump = std::move(pump);
}
}  // namespace detail

}  // namespace fw
