/*
 * Runs each listed program once, without arguments, and compares its results with files named
 * after it, so greeter is checked against greeter.out and greeter.status. Adding a program
 * therefore takes a new parameter and those files, plus an input file if it reads any.
 */
#include "child_process.h"
#include "expected.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct Program {
    const char* name;
    std::string path;
    const char* input; // the file of its input in tests/expected, or none
};

void PrintTo(const Program& program, std::ostream* os)
{
    *os << program.name;
}

class StandardRun : public testing::TestWithParam<Program> {};

TEST_P(StandardRun, WritesTheExpectedBytesAndStatus)
{
    const auto& program = GetParam();
    const std::string name = program.name;
    const auto run =
        runProgram(program.path, program.input != nullptr ? expectedFile(program.input) : "");
    EXPECT_EQ(run.out, expectedFile(name + ".out"));
    EXPECT_EQ(run.err, "");
    // std::stoi stops at the first non-digit, so "0\n" gives 0; a file without a number throws and
    // fails the test.
    EXPECT_EQ(run.status, std::stoi(expectedFile(name + ".status")));
}

INSTANTIATE_TEST_SUITE_P(Programs, StandardRun,
                         testing::Values(Program{"paycalc", PAYCALC_PATH, "paycalc.in"},
                                         Program{"themecue", THEMECUE_PATH, nullptr},
                                         Program{"greeter", GREETER_PATH, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
