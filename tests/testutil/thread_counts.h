#ifndef CORVANE_TESTS_TESTUTIL_THREAD_COUNTS_H
#define CORVANE_TESTS_TESTUTIL_THREAD_COUNTS_H

// The thread counts a test tries: `all` in every build but the ThreadSanitizer one, `fewer`
// there. Under ThreadSanitizer each run is many times slower, and a race between the threads
// shows with a few of them as well as with many, so that build tries a short list and the
// others keep comparing every count.

#include <initializer_list>
#include <vector>

template <class T> std::vector<T> thread_counts(std::initializer_list<T> all, std::initializer_list<T> fewer)
{
#if defined(__SANITIZE_THREAD__)
    (void)all;
    return fewer;
#else
    (void)fewer;
    return all;
#endif
}

#endif
