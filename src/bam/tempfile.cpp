#include "bam/tempfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// A name kept for the handler. Nodes are linked once and never freed or rewritten, so a handler
// that interrupts any thread reads whole names; `live` says whether the file is still ours.
struct node {
    node* next = nullptr;
    std::atomic<bool> live{false};
    char name[1];  // the name's bytes and its NUL, allocated with the node
};

std::atomic<node*> g_head{nullptr};

// Creating and removing run between the handlers' two marks: g_busy counts the threads inside,
// g_ending is set once the removal at the end has begun. Each side sets its own mark before it
// reads the other's (sequentially consistent), so either the thread sees the end coming and
// keeps out, or the handler sees the thread and waits for it. What the threads do inside is only
// system calls and lock-free steps, so that the wait ends whatever the handler's thread was
// interrupted in (a lock held, malloc).
std::atomic<int> g_busy{0};
enum { kRunning, kEndingBySignal, kEndingByExit };
std::atomic<int> g_ending{kRunning};

std::once_flag g_install_once;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Only async-signal-safe calls: atomics and unlink on names prepared in advance.
void remove_live(int why)
{
    int expected = kRunning;
    g_ending.compare_exchange_strong(expected, why);
    while (g_busy.load() != 0) {
    }
    for (node* n = g_head.load(std::memory_order_acquire); n; n = n->next)
        if (n->live.load(std::memory_order_acquire)) unlink(n->name);
}

void on_signal(int sig)
{
    const int saved = errno;
    remove_live(kEndingBySignal);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    errno = saved;
    // Blocked while the handler runs, the signal is delivered with its default action on return.
    raise(sig);
}

void on_exit() { remove_live(kEndingByExit); }

void install()
{
    std::atexit(on_exit);
    for (int sig : kSignals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        for (int other : kSignals) sigaddset(&sa.sa_mask, other);  // one handler run at a time
        sigaction(sig, &sa, nullptr);
    }
}

// A stretch in which the handlers' signals are held off in this thread and a handler elsewhere
// waits. enter() is false when the process has begun to end by std::exit: the caller gives up
// with ECANCELED. When it ends by a signal, the process is about to die: enter() waits for that.
class busy_section {
public:
    busy_section()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kSignals) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~busy_section()
    {
        if (entered_) g_busy.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    bool enter()
    {
        g_busy.fetch_add(1);
        const int ending = g_ending.load();
        if (ending == kRunning) return entered_ = true;
        g_busy.fetch_sub(1);
        if (ending == kEndingBySignal)
            for (;;) pause();
        errno = ECANCELED;
        return false;
    }

private:
    sigset_t old_;
    bool entered_ = false;
};

}  // namespace

int tempfile_create(const char* name)
{
    const size_t len = std::strlen(name);
    void* mem = std::malloc(sizeof(node) + len);
    if (!mem) {
        errno = ENOMEM;
        return -1;
    }
    node* n = new (mem) node;
    std::memcpy(n->name, name, len + 1);
    std::call_once(g_install_once, install);
    int fd = -1;
    {
        busy_section busy;
        if (busy.enter()) {
            fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                n->live.store(true, std::memory_order_relaxed);
                n->next = g_head.load(std::memory_order_relaxed);
                while (
                    !g_head.compare_exchange_weak(n->next, n, std::memory_order_release, std::memory_order_relaxed)) {
                }
                n = nullptr;
            }
        }
    }
    if (n) {
        const int e = errno;
        n->~node();
        std::free(n);
        errno = e;
    }
    return fd;
}

int tempfile_remove(const char* name)
{
    busy_section busy;
    if (!busy.enter()) return -1;
    // Marked before the unlink, so that the name can be created and tracked anew only after it.
    for (node* n = g_head.load(std::memory_order_acquire); n; n = n->next) {
        bool live = true;
        if (n->live.load(std::memory_order_relaxed) && std::strcmp(n->name, name) == 0 &&
            n->live.compare_exchange_strong(live, false, std::memory_order_acq_rel))
            break;
    }
    return unlink(name);
}
