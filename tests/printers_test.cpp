/*
 * Runs programs that print a fixed text as child processes and checks their output, error output
 * and exit status. The expected text is read from a file while the suite's parameters are built,
 * before any test body runs. The tests then vary the arguments, standard input or standard output
 * around that same text.
 */
#include "child_process.h"
#include "expected.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

namespace {

struct Printer {
    const char* name;
    std::string path;
    std::string text;
};

Printer printer(const char* name, std::string path)
{
    return {name, std::move(path), expectedFile(std::string(name) + ".out")};
}

// GoogleTest finds this overload through the argument's namespace; without it, a failure would
// show the parameter in a generic form.
void PrintTo(const Printer& printer, std::ostream* os)
{
    *os << printer.name;
}

class FixedPrinter : public testing::TestWithParam<Printer> {};

TEST_P(FixedPrinter, WritesItsTextAndExits0)
{
    const auto run = runProgram(GetParam().path, "");
    EXPECT_EQ(run.out, GetParam().text);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST_P(FixedPrinter, IgnoresArguments)
{
    const auto run = runProgram(GetParam().path, "", {"--help", "-v", "extra words"});
    EXPECT_EQ(run.out, GetParam().text);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST_P(FixedPrinter, RunsWithStandardInputClosed)
{
    ChildProcess child(GetParam().path, {}, {.stdinKind = StdinKind::Closed});
    const auto run = child.finish("");
    EXPECT_EQ(run.out, GetParam().text);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST_P(FixedPrinter, NeverWaitsForStandardInput)
{
    ChildProcess child(GetParam().path, {});
    // Input stays open, so a program reading until end of file would not get one.
    const auto run = child.finish("", /*closeStdin=*/false);
    EXPECT_EQ(run.out, GetParam().text);
    EXPECT_EQ(run.status, 0);
}

TEST_P(FixedPrinter, ReportsAFailedWriteInsteadOfSuccess)
{
    for (const auto& [stdoutKind, reason] : failingOutputs) {
        SCOPED_TRACE(reason);
        const auto run = runProgram(GetParam().path, "", {}, stdoutKind);
        EXPECT_EQ(run.out, "");
        // For greeter the line must be "greeter: write error: ", then the reason and a newline.
        EXPECT_EQ(run.err, std::string(GetParam().name) + ": write error: " + reason + "\n");
        EXPECT_EQ(run.status, 1);
    }
}

// The lambda's results become test name suffixes, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Programs, FixedPrinter,
                         testing::Values(printer("themecue", THEMECUE_PATH),
                                         printer("greeter", GREETER_PATH)),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
