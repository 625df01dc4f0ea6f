#include "bam/ordered_batches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testutil/thread_test.h"

namespace {

// A batch: the input the owner puts in, what each step makes of it. The serial step numbers the
// batches in the order it sees them (a running count no two batches may share), the parallel
// step computes a value that takes a while.
struct payload {
    uint64_t input = 0;
    uint64_t serial_order = 0;
    uint64_t value = 0;
    bool failed = false;
};

uint64_t slow_value(uint64_t x)
{
    uint64_t v = x * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 2000; ++i) v = v * 6364136223846793005ull + 1442695040888963407ull;
    return v;
}

struct counting_work final : ordered_work {
    std::vector<payload> p;
    uint64_t serial_count = 0;  // only serial steps touch it: they run one at a time
    std::atomic<int> serial_now{0}, serial_most{0};
    uint64_t fail_at = UINT64_MAX;
    explicit counting_work(size_t n) : p(n) {}

    void serial(size_t k) override
    {
        const int now = ++serial_now;
        int most = serial_most.load();
        while (now > most && !serial_most.compare_exchange_weak(most, now)) {
        }
        p[k].serial_order = serial_count++;
        --serial_now;
    }
    void parallel(size_t k) override
    {
        p[k].value = slow_value(p[k].input);
        p[k].failed = p[k].input == fail_at;
    }
};

// Runs n batches through a ring and checks each as it is taken against a value computed here.
// With `bulk` the free slots are filled first and submitted at once.
void run_all(ordered_batches& ring, counting_work& w, int steps, uint64_t n, bool bulk = false)
{
    uint64_t sent = 0, got = 0;
    while (got < n) {
        size_t filled = 0;
        while (sent < n && ring.in_flight() + filled < ring.capacity()) {
            payload& p = w.p[ring.slot_of_seq(ring.tail_seq() + filled)];
            p = payload{};
            p.input = sent++;
            if (bulk) {
                ++filled;
            } else {
                ring.submit();
            }
        }
        if (filled) ring.submit(filled);
        const payload& b = w.p[ring.take()];
        ASSERT_EQ(b.input, got);
        if (steps & ORDERED_SERIAL) {
            ASSERT_EQ(b.serial_order, got);
        }
        if (steps & ORDERED_PARALLEL) {
            ASSERT_EQ(b.value, slow_value(got));
        }
        ring.release();
        ++got;
    }
    EXPECT_TRUE(ring.empty());
}

THREAD_TEST(OrderedBatches, ResultsComeBackInOrderWhateverThreadsAndSteps)
{
    struct row {
        int threads;
        size_t capacity;
        int steps;
        uint64_t batches;
        bool bulk;
    };
    const row rows[] = {
        {1, 1, ORDERED_PARALLEL, 50, false},
        {1, 4, ORDERED_SERIAL | ORDERED_PARALLEL, 200, false},
        {2, 5, ORDERED_SERIAL | ORDERED_PARALLEL, 200, true},
        {3, 2, ORDERED_PARALLEL, 300, false},
        {3, 16, ORDERED_SERIAL | ORDERED_PARALLEL, 500, false},
        {4, 8, ORDERED_SERIAL, 400, true},
        {4, 8, ORDERED_SERIAL, 400, false},
        {8, 64, ORDERED_SERIAL | ORDERED_PARALLEL, 1000, false},
        {8, 3, ORDERED_PARALLEL, 1000, false},
        {8, 32, ORDERED_PARALLEL, 1000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.threads << " threads, " << r.capacity << " slots, steps " << r.steps
                                        << (r.bulk ? ", submitted at once" : ""));
        std::shared_ptr<ordered_pool> pool = ordered_pool::create(r.threads);
        ASSERT_TRUE(pool);
        EXPECT_EQ(pool->threads(), r.threads);
        counting_work w(r.capacity);
        ordered_batches ring(pool, r.capacity, &w, r.steps);
        EXPECT_EQ(ring.capacity(), r.capacity);
        run_all(ring, w, r.steps, r.batches, r.bulk);
        EXPECT_LE(w.serial_most.load(), 1);
    }
    EXPECT_FALSE(ordered_pool::create(0));
}

THREAD_TEST(OrderedBatches, AFailureIsSeenInItsOwnBatchAndAnEarlyStopJoins)
{
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        counting_work w(8);
        w.fail_at = 37;
        {
            ordered_batches ring(ordered_pool::create(threads), 8, &w, ORDERED_SERIAL | ORDERED_PARALLEL);
            uint64_t sent = 0, got = 0;
            for (;;) {
                while (!ring.full()) {
                    w.p[ring.next_slot()] = payload{};
                    w.p[ring.next_slot()].input = sent++;
                    ring.submit();
                }
                const payload& b = w.p[ring.take()];
                ASSERT_EQ(b.input, got);
                ASSERT_EQ(b.value, slow_value(got));
                if (b.failed) break;
                ring.release();
                ++got;
            }
            EXPECT_EQ(got, 37u);
            // Batches after the failure are still in flight: the ring and its pool go with them.
            EXPECT_EQ(ring.in_flight(), 8u);
        }
    }
}

// A step that holds the pool's thread until it is let go.
struct blocking_work final : ordered_work {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, let_go = false;
    void parallel(size_t) override
    {
        std::unique_lock<std::mutex> g(mu);
        started = true;
        cv.notify_all();
        cv.wait(g, [this] { return let_go; });
    }
    void wait_started()
    {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [this] { return started; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> g(mu);
            let_go = true;
        }
        cv.notify_all();
    }
};

// A pool whose only thread is held by another ring: the owner of a second ring does every step
// itself, serial ones included, and never waits for the pool.
THREAD_TEST(OrderedBatches, TheTakerDoesTheStepsWhenThePoolIsBusy)
{
    blocking_work blocker;
    std::shared_ptr<ordered_pool> pool = ordered_pool::create(1);
    ASSERT_TRUE(pool);
    ordered_batches busy(pool, 1, &blocker, ORDERED_PARALLEL);
    busy.submit();
    blocker.wait_started();
    for (int steps : {int(ORDERED_PARALLEL), int(ORDERED_SERIAL), ORDERED_SERIAL | ORDERED_PARALLEL}) {
        counting_work w(4);
        ordered_batches ring(pool, 4, &w, steps);
        run_all(ring, w, steps, 100);
    }
    blocker.release();
    busy.take();
    busy.release();
}

// A step that throws (its memory could not be had) fails its own batch and nothing else: the
// owner learns it when it takes that batch, whether a pool thread ran the step or the owner did,
// a failed serial step has no parallel step after it, and the ring still ends without waiting
// on anything. Here the pool's thread runs every step, or (held by another ring) the owner does.
THREAD_TEST(OrderedBatches, AStepThatThrowsFailsItsOwnBatch)
{
    struct throwing_work final : ordered_work {
        std::vector<payload> p;
        uint64_t throw_serial = UINT64_MAX, throw_parallel = UINT64_MAX;
        std::atomic<int> ran_after_failure{0};
        explicit throwing_work(size_t n) : p(n) {}
        void serial(size_t k) override
        {
            if (p[k].input == throw_serial) throw std::bad_alloc();
        }
        void parallel(size_t k) override
        {
            if (p[k].input == throw_serial) ++ran_after_failure;
            if (p[k].input == throw_parallel) throw std::bad_alloc();
            p[k].value = slow_value(p[k].input);
        }
    };
    for (bool on_owner : {false, true}) {
        for (bool in_serial : {false, true}) {
            SCOPED_TRACE(testing::Message() << (in_serial ? "serial" : "parallel") << " step on "
                                            << (on_owner ? "the owner" : "a pool thread"));
            std::shared_ptr<ordered_pool> pool = ordered_pool::create(1);
            ASSERT_TRUE(pool);
            blocking_work blocker;
            ordered_batches busy(pool, 1, &blocker, ORDERED_PARALLEL);
            if (on_owner) {
                busy.submit();
                blocker.wait_started();
            }
            throwing_work w(4);
            (in_serial ? w.throw_serial : w.throw_parallel) = 7;
            {
                ordered_batches ring(pool, 4, &w, ORDERED_SERIAL | ORDERED_PARALLEL);
                uint64_t sent = 0;
                for (uint64_t got = 0; got < 20; ++got) {
                    while (!ring.full()) {
                        w.p[ring.next_slot()] = payload{};
                        w.p[ring.next_slot()].input = sent++;
                        ring.submit();
                    }
                    // Left alone, only the pool's thread can run the batch's steps.
                    while (!on_owner && !ring.head_done()) std::this_thread::yield();
                    const payload& b = w.p[ring.take()];
                    ASSERT_EQ(b.input, got);
                    EXPECT_EQ(ring.head_failed(), got == 7);
                    EXPECT_EQ(b.value, got == 7 ? 0 : slow_value(got));
                    ring.release();
                }
                EXPECT_EQ(ring.in_flight(), 3u);  // dropped with the ring
            }
            EXPECT_EQ(w.ran_after_failure.load(), 0);
            if (on_owner) {
                blocker.release();
                busy.take();
                busy.release();
            }
        }
    }
}

// Memory that runs out is a failure of its batch, told as such; any other exception breaks a
// rule of the program and stops it with its message, on a pool thread as on the owner, rather
// than pass for memory or for a damaged input.
THREAD_TEST(OrderedBatches, OnlyMemoryThatRunsOutFailsABatchAnyOtherExceptionStopsTheRun)
{
    struct work final : ordered_work {
        int throw_at = -1;
        bool memory = true;
        std::vector<int> input = std::vector<int>(4);
        void parallel(size_t k) override
        {
            if (input[k] != throw_at) return;
            if (memory) throw std::bad_alloc();
            throw std::logic_error("a rule of the steps was broken");
        }
    };
    const auto run = [](work& w, int n_threads) {
        std::shared_ptr<ordered_pool> pool = ordered_pool::create(n_threads);
        if (!pool) std::abort();
        ordered_batches ring(pool, w.input.size(), &w, ORDERED_PARALLEL);
        std::vector<int> failed;
        for (int i = 0; i < 12; ++i) {
            if (ring.full()) {
                ring.take();
                if (ring.head_failed()) failed.push_back(w.input[ring.head_slot()]);
                ring.release();
            }
            w.input[ring.next_slot()] = i;
            ring.submit();
        }
        while (!ring.empty()) {
            ring.take();
            if (ring.head_failed()) failed.push_back(w.input[ring.head_slot()]);
            ring.release();
        }
        return failed;
    };
    work w;
    w.throw_at = 5;
    EXPECT_EQ(run(w, 2), std::vector<int>{5});
    EXPECT_TRUE(ordered_is_memory(std::make_exception_ptr(std::bad_alloc())));
    EXPECT_FALSE(ordered_is_memory(nullptr));
#if !defined(__SANITIZE_THREAD__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    w.memory = false;
    EXPECT_DEATH(run(w, 2), "a step threw: a rule of the steps was broken");
    EXPECT_DEATH(ordered_is_memory(std::make_exception_ptr(std::runtime_error("not memory"))),
                 "a step threw: not memory");
#endif
}

// A thread whose first allocation fails is done without; a pool none of whose threads could
// prepare is none at all.
THREAD_TEST(OrderedBatches, ThreadsThatCannotPrepareAreDoneWithout)
{
    std::atomic<int> asked{0};
    std::shared_ptr<ordered_pool> pool = ordered_pool::create(6, [&] { return ++asked % 3 != 0; });
    ASSERT_TRUE(pool);
    EXPECT_EQ(asked.load(), 6);
    EXPECT_EQ(pool->threads(), 4);
    counting_work w(5);
    ordered_batches ring(pool, 5, &w, ORDERED_SERIAL | ORDERED_PARALLEL);
    run_all(ring, w, ORDERED_SERIAL | ORDERED_PARALLEL, 300);
    EXPECT_FALSE(ordered_pool::create(3, [] { return false; }));
    EXPECT_FALSE(ordered_pool::create(2, []() -> bool { throw std::bad_alloc(); }));
}

// Dropping forgets what is in flight: no step of a dropped batch runs after drop returns, and
// the ring then works as new.
THREAD_TEST(OrderedBatches, DropForgetsTheBatchesInFlight)
{
    struct epoch_work final : ordered_work {
        std::vector<payload> p;
        std::vector<uint64_t> epoch;  // the owner's epoch when the slot was submitted
        std::atomic<uint64_t> now{0};
        std::atomic<int> stale{0};
        explicit epoch_work(size_t n) : p(n), epoch(n) {}
        void serial(size_t k) override
        {
            if (epoch[k] != now.load()) ++stale;
        }
        void parallel(size_t k) override
        {
            if (epoch[k] != now.load()) ++stale;
            p[k].value = slow_value(p[k].input);
        }
    } w(6);
    for (int threads : {1, 3}) {
        ordered_batches ring(ordered_pool::create(threads), 6, &w, ORDERED_SERIAL | ORDERED_PARALLEL);
        for (int round = 0; round < 50; ++round) {
            uint64_t sent = 0;
            while (!ring.full()) {
                const size_t k = ring.next_slot();
                w.p[k].input = 1000 * (uint64_t)round + sent++;
                w.epoch[k] = w.now.load();
                ring.submit();
            }
            for (int t = 0; t < round % 3; ++t) {
                const payload& b = w.p[ring.take()];
                EXPECT_EQ(b.value, slow_value(1000 * (uint64_t)round + (uint64_t)t));
                ring.release();
            }
            ring.drop();
            EXPECT_TRUE(ring.empty());
            ++w.now;
        }
    }
    EXPECT_EQ(w.stale.load(), 0);
}

// Several owners, each with its ring, share one pool at once.
THREAD_TEST(OrderedBatches, RingsOfSeveralOwnersShareAPool)
{
    std::shared_ptr<ordered_pool> pool = ordered_pool::create(3);
    ASSERT_TRUE(pool);
    std::vector<std::thread> owners;
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i)
        owners.emplace_back([pool, i, &done] {
            const int steps = i % 2 ? ORDERED_SERIAL | ORDERED_PARALLEL : ORDERED_PARALLEL;
            counting_work w(2 + (size_t)i);
            ordered_batches ring(pool, 2 + (size_t)i, &w, steps);
            run_all(ring, w, steps, 300);
            ++done;
        });
    for (std::thread& t : owners) t.join();
    EXPECT_EQ(done.load(), 4);
}

// A fork-join loop makes every call once, on the team's threads and the caller's, again and
// again on the same threads; a team of one makes them all on the caller; a call that throws
// fails its loop and no other call.
THREAD_TEST(OrderedBatches, ForkJoinMakesEveryCallOnceOnItsThreads)
{
    for (int width : {1, 2, 3, 8}) {
        SCOPED_TRACE(width);
        fork_join team(width);
        EXPECT_EQ(team.width(), width);
        std::mutex mu;
        std::set<std::thread::id> ids;
        for (int round = 0; round < 20; ++round) {
            for (size_t n : {0, 1, 2, 7, 100}) {
                std::vector<std::atomic<int>> calls(n);
                std::vector<uint64_t> out(n);
                ASSERT_TRUE(team.run(n, [&](size_t i) {
                    ++calls[i];
                    out[i] = slow_value(i);
                    std::lock_guard<std::mutex> g(mu);
                    ids.insert(std::this_thread::get_id());
                }));
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(calls[i].load(), 1) << i;
                    ASSERT_EQ(out[i], slow_value(i)) << i;
                }
            }
        }
        EXPECT_LE(ids.size(), (size_t)width);
        if (width == 1) {
            EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
    EXPECT_EQ(fork_join(0).width(), 1);
    for (int width : {1, 4}) {
        fork_join team(width);
        EXPECT_FALSE(team.first_error());
        std::atomic<int> ran{0};
        EXPECT_FALSE(team.run(50, [&](size_t i) {
            if (i == 17) throw std::bad_alloc();
            if (i == 30) throw std::runtime_error("30");
            ++ran;
        }));
        EXPECT_EQ(ran.load(), 48);
        // The lowest item's, whichever thread threw first.
        EXPECT_THROW(std::rethrow_exception(team.first_error()), std::bad_alloc);
        EXPECT_TRUE(team.run(10, [&](size_t) { ++ran; }));
        EXPECT_EQ(ran.load(), 58);
        EXPECT_FALSE(team.first_error());
    }
}

// Items go to whichever thread is free, so a slow call holds up its own thread only: here the
// first item waits until every other one is done, which a team handing items out in order, a
// few ahead at a time, never gets to (the wait then gives up, and the test fails).
THREAD_TEST(OrderedBatches, ForkJoinGoesOnPastASlowCall)
{
    for (int width : {2, 4, 8}) {
        SCOPED_TRACE(width);
        fork_join team(width);
        const size_t n = 100;
        std::mutex mu;
        std::condition_variable all_others;
        size_t others = 0;  // under mu
        bool gave_up = false;
        ASSERT_TRUE(team.run(n, [&](size_t i) {
            std::unique_lock<std::mutex> g(mu);
            if (i == 0)
                gave_up = !all_others.wait_for(g, std::chrono::seconds(60), [&] { return others == n - 1; });
            else if (++others == n - 1)
                all_others.notify_one();
        }));
        EXPECT_FALSE(gave_up);
    }
}

}  // namespace
