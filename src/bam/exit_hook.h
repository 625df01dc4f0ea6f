#ifndef BAM_EXIT_HOOK_H
#define BAM_EXIT_HOOK_H

// The one way a library of this project ends the process: a module keeps one exit_hook, its
// `<module>_exit` calls leave() and its `<module>_set_exit_handler` calls set(). The handler
// must not return (it may throw or jump); when there is none, or it returns, the process ends
// with std::exit(status). Tests install a handler to watch such an end without losing their
// process. Not thread-safe to set: set it before any thread uses the module.

#include <cstdlib>

class exit_hook {
public:
    using handler = void (*)(int status);

    // Installs `h` (null restores the plain exit) and returns the previous handler.
    handler set(handler h)
    {
        const handler old = handler_;
        handler_ = h;
        return old;
    }

    [[noreturn]] void leave(int status) const
    {
        if (handler_) handler_(status);
        std::exit(status);
    }

private:
    handler handler_ = nullptr;
};

#endif
