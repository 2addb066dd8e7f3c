#pragma once

#include <array>
#include <cstddef>
#include <cstdio>

// The weekly amount as read from the first word of the input. Only what decides the outcome
// is kept, so a word of any length takes the same memory.
struct WeekSalaryEntry {
    enum class Outcome {
        Value,      // a whole number in range, in weekSalary
        Invalid,    // no digits after the optional sign, or no word at all
        OutOfRange, // below -2147483648 or above 2147483647
    };
    static constexpr std::size_t maxShown = 40;

    Outcome outcome = Outcome::Invalid;
    int weekSalary = 0;
    std::array<char, maxShown> strWeekSalary{}; // the first bytes of the word, to show
    std::size_t shownLength = 0;
    bool cutShort = false; // the word went on past what strWeekSalary holds
    int readError = 0;     // errno of a failed read, 0 when the input could be read
};

// Skips leading white space and reads one word up to the next white space or the end of
// input, leaving that white space unread. The word is taken as a whole number in base 10: an
// optional sign, then digits up to the first byte that is not one.
WeekSalaryEntry readWeekSalary(std::FILE* input);
