#ifndef BAM_ORDERED_BATCHES_H
#define BAM_ORDERED_BATCHES_H

// The two pieces that run this program's work in threads:
//   - ordered_batches: work handed out in order, done on any of n threads, taken back in order
//     (reading, inflating, compressing and formatting streams);
//   - fork_join: a loop over n items spread over a team of threads, in no order, joined before
//     it returns (sort's slices and merges, mpileup's passes of -T).
// Nothing else starts a thread, but mpileup's reading thread: one thread serves every input of a
// pass, the one furthest behind first, because the inputs' reads share state that one thread at
// a time may use, where these pieces would read each input on a thread of its own.
//
// An ordered_batches is a ring of `capacity` slots. Its owner fills the slot at the ring's tail
// with the work of one batch (the owner keeps the payloads, indexed like the slots) and submits
// it; the batch's steps then run on the threads of an ordered_pool; the owner takes the batches
// back at the ring's head, in the order it submitted them, and releases each slot for reuse.
// When the batch at the head is not done, the taker does a step itself rather than wait: the
// head's own, or a later batch's parallel step that no thread has started. So n threads and the
// owner all work, and a pool whose threads are busy elsewhere never stalls the owner.
//
// A batch has up to two steps, given by the ordered_work at construction:
//   - `serial`: run for one batch at a time, in submission order (reading a file in order). The
//     owner runs it only for the batch at the head, since a later one may wait for data nobody
//     needs yet (a pipe).
//   - `parallel`: run for any number of batches at once, after the batch's serial step.
// A step reports its outcome in its own payload (an error, the end of the input): the owner
// sees it when it takes that batch, so a failure surfaces exactly where it would without
// threads, after every batch before it. Nothing a step throws leaves it: the ring catches it.
// A std::bad_alloc is memory that could not be had: the batch is done at once (its later step
// does not run) and failed, and the owner learns it from head_failed() when it takes the batch,
// to say that memory ran out (never that the input is damaged or a write failed). Anything else
// a step throws breaks a rule of the program: the run stops there, with the exception's what()
// (ordered_programming_error), rather than pass for a memory failure or a damaged input.
//
// Memory is bounded by the ring: at most `capacity` batches are in flight, and submitting to a
// full ring is a programming error (stopped). A pool may serve several rings (the inputs of a
// merge); its threads take the rings' steps in the order they became runnable, serial steps
// first.
//
// Ownership: a ring holds a reference to its pool, so the pool lives until its creator and
// every ring let go of it. Destroying a ring drops what it has not started and waits for the
// steps running on its slots; the last reference to a pool stops its threads and joins every
// one of them.
//
// Threads: a pool's threads have small stacks (the steps are loops over buffers, never deep),
// so that a process under an address-space cap can have them. A thread that cannot be started,
// or whose first allocation (`prepare`) fails, is done without: the pool has fewer threads, and
// the owner does the steps no thread takes.
//
// The lock: each pool has one mutex. It guards the pool's list of runnable steps and, of every
// ring using the pool, each slot's state, the ring's head, tail and serial position, and the
// flags of a waiting owner. It never guards a payload: a payload belongs to the thread running
// a step on its slot, and otherwise to the owner (while the slot is free or its batch done).
// Handing a slot from one to the other goes through the lock, which orders their accesses.
//
// Payloads side by side: while a step writes its batch's payload, the owner fills the next slot's
// and other threads work on the slots around it. Payloads that shared a cache line would pass it
// from core to core at every write (a formatting step updates its text's length at every field),
// and whether they share one would hang on where the allocator happened to put the array, which
// any earlier allocation moves (the length of a file's name did): the same run then goes at full
// speed or at half. So a payload type is declared alignas(ordered_payload_align): its array
// starts on a line boundary and no two payloads share a line, wherever the array is put.
//
// Thread rules: one thread at a time is a ring's owner and calls its member functions; steps
// run on the pool's threads or on the owner's thread (in take). Steps must not call the ring.
// Two rings sharing a pool may have different owners. The pool's functions are thread-safe.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class ordered_batches;

// The alignment of a ring's payload type (see "Payloads side by side" above): two cache lines,
// as some processors fetch lines in pairs.
constexpr size_t ordered_payload_align = 128;

// What the threads do with an exception that is not std::bad_alloc, which no step or call of
// this program throws unless one of its rules is broken: prints "[ordered_batches] a step
// threw: <what()>" (or "an exception of unknown type") on standard error and aborts, so that it
// is neither lost nor reported as something else.
[[noreturn]] void ordered_programming_error(const std::exception_ptr& e);
// For the caller of a loop that failed (fork_join::first_error()): rethrows `e` when it is a
// std::bad_alloc, for the caller's handler of memory that ran out; anything else stops the run as
// ordered_programming_error does.
[[noreturn]] void ordered_rethrow(const std::exception_ptr& e);
// Whether `e` is a std::bad_alloc; anything else (but a null `e`, which gives false) stops the
// run as ordered_programming_error does.
bool ordered_is_memory(const std::exception_ptr& e);

// Thread counts. Every pool and team takes at most pool_thread_limit() threads, whatever it is
// asked for: four per processor (at least 4); more would only add memory and switching, never
// speed.
int pool_thread_limit();
// The threads that help a thread which works along (it inflates, reads or formats itself rather
// than wait) for a command's -@ `n_threads`: that thread is one of the n, and helpers beyond the
// machine's other cores would only take turns with it. At least 1.
int helper_threads(int n_threads);

// Memory for threads. What threads cost beside the work (their stacks, their codecs, the buffers
// kept in flight for them) is never needed: the work is the same on fewer threads, or on the
// caller's alone. Under an address-space limit (RLIMIT_AS, which cluster schedulers set from a
// job's memory request) it is bounded, so that a run that passes without threads with room to
// spare passes with them too:
//   - a pool's threads and what its user keeps for each take at most a quarter of the address
//     space the limit leaves when the pool is made (ordered_pool::create takes as many threads
//     as fit; none at all when not even one does), and so do a fork_join team's when it starts;
//   - the allocator's arenas (its heaps that threads allocate from without waiting for one
//     another's lock) are as many as fit in a quarter of what the limit leaves when the program
//     starts, counting 128 MB for each arena beyond the main one: it reserves 64 MB of address
//     space whatever it holds, and twice that while it is made. A limit with room to spare thus
//     leaves each thread an arena of its own, as no limit does (16 GB leaves 32 arenas; one for
//     all threads cost view -b -@ 8 a tenth of its speed), and a tight one keeps them to the
//     main arena, where a further arena would take from the work what the limit leaves it. More
//     limit never gives fewer arenas. This is set once, before any thread starts.
// So the threads' own memory and the arenas each stay within a quarter of what the limit leaves,
// and the work keeps at least half of it. Without a limit nothing is bounded.
// The bytes that memory for threads may take now: a quarter of what the address-space limit
// leaves, or SIZE_MAX without a limit. Thread-safe.
size_t pool_memory_allowance();

// The steps of a ring's batches, called with the slot's index. `steps` says which of the two
// a batch has (ORDERED_SERIAL, ORDERED_PARALLEL or both).
enum { ORDERED_SERIAL = 1, ORDERED_PARALLEL = 2 };
class ordered_work {
public:
    virtual ~ordered_work() = default;
    virtual void serial(size_t /*slot*/) {}
    virtual void parallel(size_t /*slot*/) {}
};

class ordered_pool {
public:
    // A pool of `n_threads` threads (at most pool_thread_limit(); fewer when the system refuses
    // more, or when more would not fit pool_memory_allowance() with `thread_bytes`, the memory
    // the pool's user keeps for each thread, its own thread counted as one more). Each new
    // thread first runs `prepare` (when given), which allocates what the thread keeps for its
    // steps (its codec, say) and returns false when that cannot be had: the thread then ends, and
    // create returns once every thread has said. Returns nullptr when n_threads < 1 or not even
    // one thread can be had.
    static std::shared_ptr<ordered_pool> create(int n_threads, const std::function<bool()>& prepare = nullptr,
                                                size_t thread_bytes = 0);
    ~ordered_pool();  // stops the threads and joins them (no ring uses the pool by then)
    int threads() const { return static_cast<int>(threads_.size()); }

private:
    friend class ordered_batches;
    struct job {
        ordered_batches* ring;
        uint64_t seq;  // the batch, by submission count; stale when the slot moved on
        bool serial;
    };
    struct starting;  // a new thread's part in create
    ordered_pool() = default;
    static void* thread_main(void* start);
    void worker();
    void push(const job& j, bool wake = true);  // the lock held

    std::mutex lock_;
    std::condition_variable work_;  // wakes the threads
    std::deque<job> jobs_;          // runnable steps: serial ones first, then by age
    int idle_ = 0;                  // threads waiting for a step
    bool done_ = false;
    std::vector<pthread_t> threads_;
};

class ordered_batches {
public:
    // A ring of `capacity` slots (at least 1) whose batches run `work`'s steps named by `steps`
    // on `pool`'s threads. `work` is borrowed and must outlive the ring.
    ordered_batches(std::shared_ptr<ordered_pool> pool, size_t capacity, ordered_work* work, int steps);
    ~ordered_batches();  // drop(), then lets go of the pool
    ordered_batches(const ordered_batches&) = delete;
    ordered_batches& operator=(const ordered_batches&) = delete;

    size_t capacity() const { return slots_.size(); }
    // Batches submitted and not yet released.
    size_t in_flight() const { return static_cast<size_t>(tail_ - head_); }
    bool full() const { return in_flight() == capacity(); }
    bool empty() const { return tail_ == head_; }
    // The slot to fill next (the tail); valid while the ring is not full.
    size_t next_slot() const { return slot_of(tail_); }
    // The slot at the head: the oldest batch not released; valid while the ring is not empty.
    size_t head_slot() const { return slot_of(head_); }
    // Batches counted from the ring's start: the head's number (released so far, dropped ones
    // included) and the next to be submitted. A batch's slot is its number modulo capacity().
    uint64_t head_seq() const { return head_; }
    uint64_t tail_seq() const { return tail_; }
    size_t slot_of_seq(uint64_t seq) const { return slot_of(seq); }

    // Hands the batch in next_slot() to the threads, or the `n` batches from there on (filled
    // through slot_of_seq(tail_seq() + i)) at once, with one wake-up. Stops the program when
    // they do not fit into the ring.
    void submit(size_t n = 1);
    // Waits until the batch at the head is done, doing steps meanwhile as said above, and
    // returns its slot; its payload is the owner's from then on. The ring must not be empty.
    size_t take();
    // After take: whether a step of the head's batch ran out of memory (threw std::bad_alloc).
    // Its payload is as far as that step got, and its later step did not run.
    bool head_failed() const { return slots_[slot_of(head_)].failed; }
    // Whether the batch at the head is done, without waiting (false when the ring is empty).
    bool head_done();
    // Frees the head's slot for reuse: the next batch becomes the head.
    void release();
    // Forgets every batch in flight: steps not started never run, running ones are waited for.
    // The ring is empty afterwards (a seek, an early stop).
    void drop();
    // The pool's thread count.
    int threads() const { return pool_->threads(); }

private:
    friend class ordered_pool;
    enum state : uint8_t { kFree, kQueued, kSerial, kReady, kRunning, kDone };
    struct slot {
        state st = kFree;
        uint64_t seq = 0;
        bool failed = false;  // a step threw std::bad_alloc
    };
    size_t slot_of(uint64_t seq) const { return static_cast<size_t>(seq % slots_.size()); }
    // The lock held: runs the step due on batch `seq` (state kQueued or kReady) in this thread,
    // unlocking while it runs; returns with the lock held.
    void run_step(std::unique_lock<std::mutex>& g, uint64_t seq, bool serial);
    void step_ended(uint64_t seq, bool serial);  // the lock held
    bool due(uint64_t seq, bool serial) const;   // the lock held: that step may start now

    std::shared_ptr<ordered_pool> pool_;
    ordered_work* work_;
    int steps_;
    std::vector<slot> slots_;
    uint64_t head_ = 0, tail_ = 0;  // changed by the owner only, under the lock
    uint64_t serial_next_ = 0;      // the batch whose serial step comes next
    bool serial_busy_ = false;      // a serial step is running
    int running_ = 0;               // steps running on this ring's slots
    bool owner_waits_ = false;      // the owner waits on `cv_`
    bool dropping_ = false;         // drop() waits for running steps: nothing new starts
    std::condition_variable cv_;
};

// A team for fork and join: run(n, fn) calls fn(i) for every i in [0, n) on up to `n_threads`
// threads at once, the caller's included (it takes items itself rather than wait), and returns
// when every call has returned. Items are handed out one at a time, in no order, to whichever
// thread is free (a shared next index), so one slow call holds up only its own thread: the loop
// takes about as long as its slowest call or its share of the work, whichever is more. The
// threads are started by the first run that has two items or more, and kept until the team is
// destroyed, so that a loop run again and again (once per batch) starts them once. They have
// small stacks, as a pool's threads do, and a thread that cannot be started is done without:
// where no thread can be had, the caller makes every call itself, in order. A shortage slows the
// loop down, the results stay the same. Which thread makes a call is not defined, so calls must
// work on disjoint data; a call must not run the team again.
//
// What a call throws is caught on the thread that made it; the other calls still run.
//
// The owner of the team (one thread at a time) calls run and first_error; what the calls write
// is the caller's to read when run returns (the team's lock orders it).
class fork_join final {
public:
    explicit fork_join(int n_threads);  // at most pool_thread_limit(); below 2: all on the caller
    ~fork_join();                       // stops the threads and joins them
    fork_join(const fork_join&) = delete;
    fork_join& operator=(const fork_join&) = delete;

    // Returns true, or false when some call threw (every other call still ran).
    bool run(size_t n, const std::function<void(size_t)>& fn);
    // What the last run's lowest-numbered call that threw threw, the exception a run without
    // threads meets first; null when no call threw (or before the first run). The caller tells
    // memory that ran out from a broken rule by it (ordered_rethrow, ordered_is_memory).
    std::exception_ptr first_error() const { return first_error_; }
    // The threads asked for (at least 1, at most pool_thread_limit()), which is how many parts a
    // caller cuts its work into: the same parts whatever threads could be had, so that the
    // results are too.
    int width() const { return width_; }

private:
    static void* thread_main(void* team);
    void start();   // the team's threads, as many as the system gives
    void worker();  // a team thread: joins each round that has room for it
    // Takes items from next_ and calls fn on them until none is left.
    void take(size_t n, const std::function<void(size_t)>& fn);
    void threw(size_t item);  // in a catch: keeps the exception if it is the lowest item's

    int width_;
    bool started_ = false;            // the owner's: start() has run
    std::vector<pthread_t> threads_;  // the owner's: changed by start() and the destructor only

    // The lock guards what a round shares: the round's function and size, its number, whether it
    // is open and how many threads it wants, has had and still has in its items, the first error
    // and its item, and the order to stop. The items themselves are handed out by next_, without
    // the lock.
    std::mutex lock_;
    std::condition_variable go_;    // wakes the threads: a round opened, or the team stops
    std::condition_variable done_;  // wakes the owner: the last thread left a closed round
    const std::function<void(size_t)>* fn_ = nullptr;
    size_t n_ = 0;
    uint64_t round_ = 0;  // rounds opened so far
    bool open_ = false;   // threads may still join the round (the owner has items left)
    int wanted_ = 0;      // threads the round has room for: one per item beyond the owner's
    int joined_ = 0;      // threads that joined it
    int busy_ = 0;        // threads taking its items
    bool stop_ = false;   // the team is being destroyed
    std::exception_ptr first_error_;
    size_t first_error_item_ = 0;
    alignas(64) std::atomic<size_t> next_{0};  // the round's next item (may run past n_)
};

#endif
