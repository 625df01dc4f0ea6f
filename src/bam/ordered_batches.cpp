#include "bam/ordered_batches.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>

// A slot's states (every change under the pool's lock):
//
//   state     the payload belongs to        moved on by
//   kFree     the owner (filling it)        submit -> kQueued (a serial step) or kReady
//   kQueued   nobody                        run_step (its serial turn) -> kSerial
//   kSerial   the thread running it         step_ended -> kReady (a parallel step) or kDone
//   kReady    nobody                        run_step -> kRunning
//   kRunning  the thread running it         step_ended -> kDone
//   kDone     the owner (taking it)         release -> kFree
//
// A step that threw ends its slot kDone at once, marked failed. drop() turns every slot kFree:
// queued and ready ones at once, running ones when their step ends. A runnable step is listed
// once in the pool (when it becomes due); a listing whose slot has moved on since (the owner ran
// the step, or dropped the ring) is skipped, and one that could not be listed (memory) is run by
// the owner when it takes that batch.

namespace {

[[noreturn]] void misuse(const char* what)
{
    std::fprintf(stderr, "ordered_batches: %s\n", what);
    std::abort();
}

}  // namespace

void ordered_programming_error(const std::exception_ptr& e)
{
    try {
        if (e) std::rethrow_exception(e);
        std::fputs("[ordered_batches] a step threw an exception of unknown type\n", stderr);
    } catch (const std::exception& x) {
        std::fprintf(stderr, "[ordered_batches] a step threw: %s\n", x.what());
    } catch (...) {
        std::fputs("[ordered_batches] a step threw an exception of unknown type\n", stderr);
    }
    std::abort();
}

bool ordered_is_memory(const std::exception_ptr& e)
{
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
    }
    ordered_programming_error(e);
}

void ordered_rethrow(const std::exception_ptr& e)
{
    if (ordered_is_memory(e)) std::rethrow_exception(e);
    ordered_programming_error(e);
}

int pool_thread_limit()
{
    const int n = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(4, 4 * n);
}

int helper_threads(int n_threads)
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int n = cores > 1 ? std::min(n_threads, cores) : n_threads;
    return std::max(1, n - 1);
}

namespace {

// The one clamp of thread counts: every pool's and every team's.
int clamped(int n_threads) { return std::min(n_threads, pool_thread_limit()); }

// Enough for every step, which work on buffers of their own; the default of 8 MiB a thread
// would cost a process under an address-space cap its threads.
constexpr size_t kStackBytes = size_t(1) << 20;
// A thread's own cost besides its stack: its guard page, its thread-local storage and a codec.
constexpr size_t kThreadBytes = size_t(1) << 20;

// The address space of this process: what RLIMIT_AS weighs. 0 when it cannot be read.
size_t address_space_in_use()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long pages = 0;
    const int got = std::fscanf(f, "%llu", &pages);
    std::fclose(f);
    const long page = sysconf(_SC_PAGESIZE);
    return got == 1 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : 0;
}

bool address_space_limited(size_t* limit)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
    *limit = static_cast<size_t>(rl.rlim_cur);
    return true;
}

// What an allocator arena beyond the main one costs the address space: the 64 MB it reserves,
// counted twice, as making one maps twice that for a moment to align it.
constexpr size_t kArenaBytes = size_t(128) << 20;

// The arenas the allocator makes for threads without a bound: eight per processor (64-bit).
size_t usual_arenas() { return 8 * static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())); }

// Under an address-space limit, the arenas that fit the threads' share (see the header); set
// before main, when no thread has started.
const bool arenas_bounded = [] {
#ifdef M_ARENA_MAX
    const size_t allowance = pool_memory_allowance();
    if (allowance == SIZE_MAX) return false;
    const size_t arenas = 1 + allowance / kArenaBytes;  // the main arena costs nothing more
    if (arenas >= usual_arenas()) return false;
    return mallopt(M_ARENA_MAX, static_cast<int>(arenas)) == 1;
#else
    return false;
#endif
}();

// How many of n_threads threads fit the allowance, each with its stack, its own cost and
// `thread_bytes` kept for it by the pool's user (who keeps as much for its own thread).
int affordable(int n_threads, size_t thread_bytes)
{
    const size_t allowance = pool_memory_allowance();
    if (allowance == SIZE_MAX) return n_threads;
    if (allowance <= thread_bytes) return 0;
    const size_t each = kStackBytes + kThreadBytes + thread_bytes;
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(n_threads), (allowance - thread_bytes) / each));
}

}  // namespace

size_t pool_memory_allowance()
{
    size_t limit;
    if (!address_space_limited(&limit)) return SIZE_MAX;
    const size_t used = address_space_in_use();
    return used < limit ? (limit - used) / 4 : 0;
}

// What a new thread reads while create waits for it, and what it says back.
struct ordered_pool::starting {
    ordered_pool* pool;
    const std::function<bool()>* prepare;
    std::mutex* lock;
    std::condition_variable* said;
    int* n_said;
    bool ok = false;
};

void* ordered_pool::thread_main(void* arg)
{
    starting* s = static_cast<starting*>(arg);
    ordered_pool* pool = s->pool;
    bool ok = true;
    if (*s->prepare) {
        try {
            ok = (*s->prepare)();
        } catch (...) {
            ok = false;
        }
    }
    {
        std::lock_guard<std::mutex> g(*s->lock);
        s->ok = ok;
        ++*s->n_said;
        s->said->notify_one();  // under the lock: create's locals go as soon as it is released
    }
    if (ok) pool->worker();
    return nullptr;
}

std::shared_ptr<ordered_pool> ordered_pool::create(int n_threads, const std::function<bool()>& prepare,
                                                   size_t thread_bytes)
{
    if (n_threads < 1) return nullptr;
    n_threads = affordable(clamped(n_threads), thread_bytes);
    if (n_threads < 1) return nullptr;
    std::shared_ptr<ordered_pool> p(new (std::nothrow) ordered_pool);
    if (!p) return nullptr;
    std::vector<starting> starts;
    std::vector<pthread_t> started;
    try {
        starts.reserve(static_cast<size_t>(n_threads));
        started.reserve(static_cast<size_t>(n_threads));
        p->threads_.reserve(static_cast<size_t>(n_threads));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::mutex lock;
    std::condition_variable said;
    int n_said = 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return nullptr;
    pthread_attr_setstacksize(&attr, kStackBytes);
    for (int i = 0; i < n_threads; ++i) {
        starts.push_back({p.get(), &prepare, &lock, &said, &n_said});
        pthread_t t;
        if (pthread_create(&t, &attr, &ordered_pool::thread_main, &starts.back()) != 0) {
            starts.pop_back();  // as many as the system gives
            break;
        }
        started.push_back(t);
    }
    pthread_attr_destroy(&attr);
    {
        std::unique_lock<std::mutex> g(lock);
        said.wait(g, [&] { return n_said == static_cast<int>(started.size()); });
    }
    for (size_t i = 0; i < started.size(); ++i) {
        if (starts[i].ok)
            p->threads_.push_back(started[i]);
        else
            pthread_join(started[i], nullptr);  // it could not get its memory, and has ended
    }
    if (p->threads_.empty()) return nullptr;
    return p;
}

ordered_pool::~ordered_pool()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        done_ = true;
    }
    work_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
}

void ordered_pool::push(const job& j, bool wake)
{
    // Serial steps (reading) go first, so that the parallel ones never run dry.
    try {
        if (j.serial)
            jobs_.push_front(j);
        else
            jobs_.push_back(j);
    } catch (const std::bad_alloc&) {
        // Unlisted, the step is still due: the owner runs it when it takes that batch.
        return;
    }
    if (wake && idle_ > 0) work_.notify_one();
}

void ordered_pool::worker()
{
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        while (!done_ && jobs_.empty()) {
            ++idle_;
            work_.wait(g);
            --idle_;
        }
        if (done_) return;
        const job j = jobs_.front();
        jobs_.pop_front();
        // A batch of steps wakes one sleeping thread; each wakes the next while steps are left,
        // so the thread that listed them pays for one wake-up at most.
        if (!jobs_.empty() && idle_ > 0) work_.notify_one();
        if (j.ring->due(j.seq, j.serial)) j.ring->run_step(g, j.seq, j.serial);
    }
}

ordered_batches::ordered_batches(std::shared_ptr<ordered_pool> pool, size_t capacity, ordered_work* work, int steps)
    : pool_(std::move(pool)), work_(work), steps_(steps), slots_(std::max<size_t>(capacity, 1))
{
    if (!pool_ || !work_ || !(steps & (ORDERED_SERIAL | ORDERED_PARALLEL)))
        misuse("a ring needs a pool, work and steps");
}

ordered_batches::~ordered_batches() { drop(); }

bool ordered_batches::due(uint64_t seq, bool serial) const
{
    if (dropping_) return false;
    const slot& s = slots_[slot_of(seq)];
    if (s.seq != seq || seq < head_ || seq >= tail_) return false;
    if (serial) return s.st == kQueued && seq == serial_next_ && !serial_busy_;
    return s.st == kReady;
}

void ordered_batches::run_step(std::unique_lock<std::mutex>& g, uint64_t seq, bool serial)
{
    const size_t k = slot_of(seq);
    slots_[k].st = serial ? kSerial : kRunning;
    if (serial) serial_busy_ = true;
    ++running_;
    g.unlock();
    bool threw = false;
    try {
        if (serial)
            work_->serial(k);
        else
            work_->parallel(k);
    } catch (const std::bad_alloc&) {
        threw = true;
    } catch (...) {
        ordered_programming_error(std::current_exception());
    }
    g.lock();
    --running_;
    if (threw) slots_[k].failed = true;
    step_ended(seq, serial);
}

void ordered_batches::step_ended(uint64_t seq, bool serial)
{
    slot& s = slots_[slot_of(seq)];
    if (serial) {
        serial_busy_ = false;
        serial_next_ = seq + 1;
    }
    if (dropping_) {
        s.st = kFree;
    } else if (serial && (steps_ & ORDERED_PARALLEL) && !s.failed) {
        s.st = kReady;
        pool_->push({this, seq, false});
    } else {
        s.st = kDone;
    }
    if (serial && !dropping_ && serial_next_ < tail_) pool_->push({this, serial_next_, true});
    if (owner_waits_) cv_.notify_one();
}

void ordered_batches::submit(size_t n)
{
    if (n > capacity() - in_flight()) misuse("submit to a full ring");
    std::lock_guard<std::mutex> g(pool_->lock_);
    bool listed = false;
    for (size_t i = 0; i < n; ++i) {
        slot& s = slots_[slot_of(tail_)];
        s.seq = tail_++;
        s.failed = false;
        if (steps_ & ORDERED_SERIAL) {
            s.st = kQueued;
            if (s.seq == serial_next_ && !serial_busy_) {
                pool_->push({this, s.seq, true}, false);
                listed = true;
            }
        } else {
            s.st = kReady;
            pool_->push({this, s.seq, false}, false);
            listed = true;
        }
    }
    // One wake-up for them all: each woken thread wakes the next while steps are left.
    if (listed && pool_->idle_ > 0) pool_->work_.notify_one();
}

size_t ordered_batches::take()
{
    if (empty()) misuse("take from an empty ring");
    std::unique_lock<std::mutex> g(pool_->lock_);
    for (;;) {
        const slot& h = slots_[slot_of(head_)];
        if (h.st == kDone) return slot_of(head_);
        if (due(head_, h.st == kQueued)) {
            run_step(g, head_, h.st == kQueued);
            continue;
        }
        // The head runs elsewhere: meanwhile a later batch's parallel step that nobody started.
        // (Not its serial step: that may wait for data that nobody needs yet.)
        bool helped = false;
        for (uint64_t q = head_ + 1; q < tail_ && !helped; ++q)
            if (due(q, false)) {
                run_step(g, q, false);
                helped = true;
            }
        if (helped) continue;
        owner_waits_ = true;
        cv_.wait(g);
        owner_waits_ = false;
    }
}

bool ordered_batches::head_done()
{
    if (empty()) return false;
    std::lock_guard<std::mutex> g(pool_->lock_);
    return slots_[slot_of(head_)].st == kDone;
}

void ordered_batches::release()
{
    if (empty()) misuse("release on an empty ring");
    std::lock_guard<std::mutex> g(pool_->lock_);
    slot& h = slots_[slot_of(head_)];
    if (h.st != kDone) misuse("release of a batch not taken");
    h.st = kFree;
    ++head_;
}

void ordered_batches::drop()
{
    std::unique_lock<std::mutex> g(pool_->lock_);
    dropping_ = true;
    std::deque<ordered_pool::job>& jobs = pool_->jobs_;
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [this](const ordered_pool::job& j) { return j.ring == this; }),
               jobs.end());
    while (running_ > 0) {
        owner_waits_ = true;
        cv_.wait(g);
        owner_waits_ = false;
    }
    for (slot& s : slots_) s.st = kFree;
    head_ = tail_;
    serial_next_ = tail_;
    serial_busy_ = false;
    dropping_ = false;
}

// A run is a round: the owner opens it (under the lock), wakes one thread and takes items
// itself; a thread joins a round that is open, has room for it (one thread per item beyond the
// owner's) and items left, wakes the next while there is room, and takes items until next_ runs
// past the last. The owner then closes the round, so that no thread joins it any more, and waits
// until those that joined have left: the function they call lives on the owner's stack. A thread
// woken too late for a round, or that finds it full, waits for the next; as a round opens only
// once the last one's threads have all left, next_ is never read by a thread of another round.

fork_join::fork_join(int n_threads) : width_(clamped(std::max(n_threads, 1))) {}

fork_join::~fork_join()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    go_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
}

void* fork_join::thread_main(void* team)
{
    static_cast<fork_join*>(team)->worker();
    return nullptr;
}

void fork_join::start()
{
    started_ = true;
    const int n = affordable(width_ - 1, 0);  // the caller works along
    if (n < 1) return;
    try {
        threads_.reserve(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return;  // no thread: the caller makes every call
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, kStackBytes);
    for (int i = 0; i < n; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, &fork_join::thread_main, this) != 0) break;  // as many as the system gives
        threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
}

void fork_join::worker()
{
    std::unique_lock<std::mutex> g(lock_);
    uint64_t seen = 0;
    for (;;) {
        go_.wait(g, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        if (!open_ || joined_ >= wanted_ || next_.load(std::memory_order_relaxed) >= n_) continue;
        ++joined_;
        ++busy_;
        // The owner pays for one wake-up, and the threads do not all wake at once to queue on
        // the lock.
        if (joined_ < wanted_) go_.notify_one();
        const std::function<void(size_t)>* fn = fn_;
        const size_t n = n_;
        g.unlock();
        take(n, *fn);
        g.lock();
        if (--busy_ == 0 && !open_) done_.notify_one();
    }
}

void fork_join::take(size_t n, const std::function<void(size_t)>& fn)
{
    for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n;) {
        try {
            fn(i);
        } catch (...) {
            threw(i);
        }
    }
}

void fork_join::threw(size_t item)
{
    std::lock_guard<std::mutex> g(lock_);
    if (!first_error_ || item < first_error_item_) {
        first_error_ = std::current_exception();
        first_error_item_ = item;
    }
}

bool fork_join::run(size_t n, const std::function<void(size_t)>& fn)
{
    if (!started_ && width_ > 1 && n > 1) start();
    int wanted = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        first_error_ = nullptr;
        next_.store(0, std::memory_order_relaxed);
        if (n > 1 && !threads_.empty()) {
            fn_ = &fn;
            n_ = n;
            ++round_;
            open_ = true;
            wanted = wanted_ = static_cast<int>(std::min(threads_.size(), n - 1));
            joined_ = 0;
        }
    }
    if (wanted == 0) {
        for (size_t i = 0; i < n; ++i) {
            try {
                fn(i);
            } catch (...) {
                threw(i);
            }
        }
        return !first_error_;
    }
    go_.notify_one();
    take(n, fn);
    std::unique_lock<std::mutex> g(lock_);
    open_ = false;
    done_.wait(g, [&] { return busy_ == 0; });
    fn_ = nullptr;
    return !first_error_;
}
