#ifndef RAVLEX_MUNGE_H
#define RAVLEX_MUNGE_H

#include <string>

// One configuration value, held as text and converted each time it is read. It never caches a
// number, so a value read as text and as a number always agree with the file.
//
// Reading it: `std::string s = m;` or `double d = m;`. Assigning a Munge to an existing
// std::string is ambiguous (std::string also takes a char); write `s = static_cast<std::string>(m)`.
class Munge {
public:
    Munge(const std::string& text);
    Munge(const char* text);  // NULL gives the empty text
    // The number as a default output string stream writes it (six significant digits, shortest
    // form): 1 -> "1", 0.8 -> "0.8", -1 -> "-1", 0.05 -> "0.05".
    Munge(double number);
    Munge(const Munge&) = default;

    Munge& operator=(const Munge&) = default;
    Munge& operator=(const std::string& text);
    Munge& operator=(double number);

    // A copy of the text.
    operator std::string() const;
    // atof of the text: leading white space skipped, the longest numeric prefix read ("1e5" is
    // 100000, "12abc" is 12), 0 when there is none.
    operator double() const;

private:
    std::string value_;
};

#endif
