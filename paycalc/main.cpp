#include "week_salary.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// The word goes back to a terminal: control and non-ASCII bytes are shown escaped, and a long
// word is cut short. Room for the quotes, every shown byte as \xHH, "..." and the final NUL.
using Quoted = std::array<char, 2 + 4 * WeekSalaryEntry::maxShown + 3 + 1>;

Quoted quote(const WeekSalaryEntry& entry)
{
    Quoted quoted{};
    std::size_t length = 0;
    const auto append = [&quoted, &length](char character) {
        quoted[length++] = character;
    };
    append('\'');
    for (std::size_t i = 0; i < entry.shownLength; ++i) {
        const auto byte = static_cast<unsigned char>(entry.strWeekSalary[i]);
        if (byte == '\\' || byte == '\'') {
            append('\\');
            append(static_cast<char>(byte));
        } else if (byte < 0x20 || byte >= 0x7F) {
            append('\\');
            append('x');
            append("0123456789ABCDEF"[byte >> 4]);
            append("0123456789ABCDEF"[byte & 0xF]);
        } else {
            append(static_cast<char>(byte));
        }
    }
    append('\'');
    if (entry.cutShort) {
        for (const char dot : {'.', '.', '.'}) {
            append(dot);
        }
    }
    return quoted; // zero-filled, so the text ends in a NUL
}

} // namespace

int main(int /*argc*/, char* /*argv*/[])
{
    const int returnCode = 200;
    double weekSalary = 0.0;
    double annualSalary = 0.0;

    // The first failed write's reason; later reads and writes may overwrite errno.
    int writeError = 0;
    const auto flush = [&writeError] {
        if (std::fflush(stdout) != 0 && writeError == 0) {
            writeError = errno;
        }
    };

    for (const char* line :
         {"------------------------------------\n", "|         Name: your_name          |\n",
          "|        Class: VEXL 349 06        |\n", "|   Assignment: debugging          |\n",
          "|     Due Date: 01-01-2024         |\n", "------------------------------------\n",
          "Please input home much you would like to make per week: "}) {
        std::fputs(line, stdout);
        flush();
    }

    const WeekSalaryEntry entry = readWeekSalary(stdin);

    bool rejected = true;
    if (entry.readError != 0) {
        // Whatever word was read may be cut short: no amount is trusted.
        std::fprintf(stderr, "paycalc: read error: %s\n", std::strerror(entry.readError));
    } else if (entry.outcome == WeekSalaryEntry::Outcome::OutOfRange) {
        std::fprintf(stderr, "paycalc: %s is out of range (-2147483648 to 2147483647)\n",
                     quote(entry).data());
    } else if (entry.outcome == WeekSalaryEntry::Outcome::Invalid && entry.shownLength == 0) {
        std::fputs("paycalc: no weekly amount was entered\n", stderr);
    } else if (entry.outcome == WeekSalaryEntry::Outcome::Invalid) {
        std::fprintf(stderr, "paycalc: %s is not a whole number\n", quote(entry).data());
    } else {
        rejected = false;
        weekSalary = entry.weekSalary;
        annualSalary = 52.0 * weekSalary;
        std::printf("The annual salary is: %.2f\n", annualSalary);
        flush();
    }

    if (writeError != 0) {
        std::fprintf(stderr, "paycalc: write error: %s\n", std::strerror(writeError));
        return 1;
    }
    return rejected ? 1 : returnCode;
}
