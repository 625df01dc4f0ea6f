/*
 * Construction and assignment from a number share one formatter, so both store the same text for
 * atof to parse.
 */
#include "ravlex/Munge.h"

#include <cstdlib>
#include <sstream>

static std::string number_text(double number)
{
    std::ostringstream out;
    // Default precision keeps six digits: 1234567 becomes "1.23457e+06" and reads back as 1234570.
    out << number;
    return out.str();
}

Munge::Munge(const std::string& text) : value_(text) {}

// A std::string built from a null pointer is undefined behaviour.
Munge::Munge(const char* text) : value_(text ? text : "") {}

Munge::Munge(double number) : value_(number_text(number)) {}

Munge& Munge::operator=(const std::string& text)
{
    value_ = text;
    return *this;
}

Munge& Munge::operator=(double number)
{
    value_ = number_text(number);
    return *this;
}

Munge::operator std::string() const { return value_; }

Munge::operator double() const { return std::atof(value_.c_str()); }
