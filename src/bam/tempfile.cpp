#include "bam/tempfile.h"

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
std::mutex g_lock;  // guards installation and the search for a name (the list's writers)
bool g_installed = false;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Only async-signal-safe calls: unlink on names prepared in advance.
void remove_live()
{
    for (node* n = g_head.load(std::memory_order_acquire); n; n = n->next)
        if (n->live.load(std::memory_order_acquire)) unlink(n->name);
}

void on_signal(int sig)
{
    const int saved = errno;
    remove_live();
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    errno = saved;
    // Blocked while the handler runs, the signal is delivered with its default action on return.
    raise(sig);
}

void on_exit() { remove_live(); }

void install()
{
    g_installed = true;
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

}  // namespace

int tempfile_track(const char* name)
{
    const size_t len = std::strlen(name);
    void* mem = std::malloc(sizeof(node) + len);
    if (!mem) return -1;
    node* n = new (mem) node;
    n->live.store(true, std::memory_order_relaxed);
    std::memcpy(n->name, name, len + 1);
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_installed) install();
    n->next = g_head.load(std::memory_order_relaxed);
    g_head.store(n, std::memory_order_release);
    return 0;
}

int tempfile_remove(const char* name)
{
    const int r = unlink(name);
    std::lock_guard<std::mutex> guard(g_lock);
    for (node* n = g_head.load(std::memory_order_acquire); n; n = n->next)
        if (n->live.load(std::memory_order_relaxed) && std::strcmp(n->name, name) == 0) {
            n->live.store(false, std::memory_order_release);
            break;
        }
    return r;
}
