// Checks paycalc's reading of the weekly amount against the reference: the first word read
// whole into a std::string and converted with std::stoi. Any difference aborts with the input.
#include "week_salary.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using Outcome = WeekSalaryEntry::Outcome;

Outcome referenceOutcome(const std::string& word, int& value)
{
    try {
        value = std::stoi(word);
        return Outcome::Value;
    } catch (const std::invalid_argument&) {
        return Outcome::Invalid;
    } catch (const std::out_of_range&) {
        return Outcome::OutOfRange;
    }
}

void expect(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "week_salary_fuzz: differs from the reference: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);

    std::istringstream reference(input);
    std::string word;
    reference >> word;
    // The reference stops just before the white space after the word, or at the end.
    const long expectedPosition =
        reference.eof() ? static_cast<long>(size) : static_cast<long>(reference.tellg());
    int expectedValue = 0;
    const Outcome expectedOutcome = referenceOutcome(word, expectedValue);

    std::FILE* file = fmemopen(input.data(), input.size(), "r");
    expect(file != nullptr, "fmemopen failed");
    const WeekSalaryEntry entry = readWeekSalary(file);
    const long position = std::ftell(file);
    std::fclose(file);

    expect(entry.readError == 0, "a read error");
    expect(entry.outcome == expectedOutcome, "outcome");
    expect(entry.outcome != Outcome::Value || entry.weekSalary == expectedValue, "value");
    expect(std::string(entry.strWeekSalary.data(), entry.shownLength) ==
               word.substr(0, WeekSalaryEntry::maxShown),
           "shown text");
    expect(entry.cutShort == (word.size() > WeekSalaryEntry::maxShown), "cut short");
    expect(position == expectedPosition, "position after the word");
    return 0;
}
