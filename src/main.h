#ifndef CORVANE_MAIN_H
#define CORVANE_MAIN_H

#include <string>

// Replaces every occurrence of `from` in `text` by `to`, in place, resuming the search just
// behind each inserted `to` so that text brought in by `to` is never searched again.
// Always returns -1 (its only result); an empty `from` returns -1 at once, changing nothing.
int myReplace(std::string& text, const std::string& from, const std::string& to);

#endif
