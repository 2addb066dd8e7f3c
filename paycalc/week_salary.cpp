#include "week_salary.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <system_error>

namespace {

bool isWhiteSpace(int byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
           byte == '\r';
}

bool isDigit(int byte)
{
    return byte >= '0' && byte <= '9';
}

// The part of the word that decides its value, kept as the word goes by: the sign and the
// significant digits. Leading zeros change nothing, and eleven significant digits are out of
// range already, so more are not kept.
struct Number {
    std::array<char, 1 + 11> text{}; // what std::from_chars reads: an optional '-', digits
    std::size_t length = 0;
    bool atStart = true;
    bool inDigits = true;
    bool sawDigit = false;

    [[nodiscard]] bool hasSignificantDigit() const
    {
        return length != 0 && text[length - 1] != '-';
    }

    void add(int byte)
    {
        if (atStart && (byte == '+' || byte == '-')) {
            if (byte == '-') {
                text[length++] = '-';
            }
        } else if (inDigits && isDigit(byte)) {
            sawDigit = true;
            const bool leadingZero = byte == '0' && !hasSignificantDigit();
            if (!leadingZero && length < text.size()) {
                text[length++] = static_cast<char>(byte);
            }
        } else {
            inDigits = false;
        }
        atStart = false;
    }

    [[nodiscard]] WeekSalaryEntry::Outcome convert(int& value)
    {
        if (!sawDigit) {
            return WeekSalaryEntry::Outcome::Invalid;
        }
        if (!hasSignificantDigit()) {
            text[length++] = '0'; // only zeros, "-0" as well
        }
        const auto converted = std::from_chars(text.data(), text.data() + length, value);
        return converted.ec == std::errc() ? WeekSalaryEntry::Outcome::Value
                                           : WeekSalaryEntry::Outcome::OutOfRange;
    }
};

} // namespace

WeekSalaryEntry readWeekSalary(std::FILE* input)
{
    WeekSalaryEntry entry;

    int byte = std::getc(input);
    while (isWhiteSpace(byte)) {
        byte = std::getc(input);
    }

    Number number;
    for (; byte != EOF && !isWhiteSpace(byte); byte = std::getc(input)) {
        if (entry.shownLength < entry.strWeekSalary.size()) {
            entry.strWeekSalary[entry.shownLength++] = static_cast<char>(byte);
        } else {
            entry.cutShort = true;
        }
        number.add(byte);
    }

    if (byte != EOF) {
        std::ungetc(byte, input); // the next reader starts just after the word
    } else if (std::ferror(input) != 0) {
        entry.readError = errno;
    }
    entry.outcome = number.convert(entry.weekSalary);
    return entry;
}
