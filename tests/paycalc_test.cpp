/*
 * Runs the built paycalc as a child process and compares the bytes it writes, its error text and
 * its exit status with what is expected. The text before the result line comes from the recorded
 * standard run, and the helpers append a result or an error message to it, so the two tables need
 * only state what varies. Plain cases go through runProgram; the others drive a ChildProcess
 * directly to choose its standard input, close its output early or limit its memory. Success is
 * exit status 200 here, and 1 stands for a rejected amount as well as a failed read or write.
 */
#include "child_process.h"
#include "expected.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace {

const std::string paycalc = PAYCALC_PATH;

const std::string resultPrefix = "The annual salary is: ";

// Everything the standard run writes before its result line.
const std::string bannerAndPrompt = [] {
    const auto out = expectedFile("paycalc.out");
    // Cuts at the last occurrence of the prefix, so the recorded figure itself is not used. This
    // reads resultPrefix while globals are being initialised, so resultPrefix has to stay defined
    // above it. If the recording lacks the prefix, rfind gives npos and the whole file is kept.
    return out.substr(0, out.rfind(resultPrefix));
}();

std::string resultLine(const std::string& figure)
{
    return resultPrefix + figure + "\n";
}

// One run of paycalc with a given input: what it must write and how it must exit.
struct PaycalcCase {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // only letters, digits and underscores.
    const char* name;
    std::string input;
    std::string out;
    std::string err;
    int status;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter
// by its name.
void PrintTo(const PaycalcCase& row, std::ostream* os)
{
    *os << row.name;
}

// `figure` is the annual amount as printed, not the weekly input: "500\n" goes with "26000.00",
// which is 52 * 500.
PaycalcCase accepted(const char* name, std::string input, const std::string& figure)
{
    return {name, std::move(input), bannerAndPrompt + resultLine(figure), "", 200};
}

// A rejected amount still leaves the banner and prompt on standard output, but no result line
// follows them.
PaycalcCase rejected(const char* name, std::string input, const std::string& message)
{
    return {name, std::move(input), bannerAndPrompt, "paycalc: " + message + "\n", 1};
}

// std::string's fill constructor repeats a single character only; this repeats a longer text, such
// as the four characters of one escaped byte.
std::string repeated(const std::string& text, std::size_t count)
{
    std::string result;
    for (std::size_t i = 0; i < count; ++i) {
        result += text;
    }
    return result;
}

const std::string range = " is out of range (-2147483648 to 2147483647)";

class PaycalcInput : public testing::TestWithParam<PaycalcCase> {};

TEST_P(PaycalcInput, WritesExactlyTheExpectedBytesAndStatus)
{
    const auto run = runProgram(paycalc, GetParam().input);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.err, GetParam().err);
    EXPECT_EQ(run.status, GetParam().status);
}

// Several rows sit on a boundary. 2147483647 * 52 is 111669149644, which an int could not hold.
// Forty bytes are shown whole, while the forty-first brings the dots. In the last row each shown
// byte takes four characters, so 160 of them, two quotes, three dots and the NUL fill the 166
// characters of paycalc's buffer exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, PaycalcInput,
    testing::Values(
        accepted("Typical", "500\n", "26000.00"), accepted("Zero", "0\n", "0.00"),
        accepted("NegativeZero", "-0\n", "0.00"), accepted("Negative", "-100\n", "-5200.00"),
        accepted("PlusSign", "+7\n", "364.00"), accepted("LeadingZeros", "007\n", "364.00"),
        accepted("FractionIgnored", "12.99\n", "624.00"),
        accepted("TrailingTextIgnored", "12abc\n", "624.00"),
        accepted("NoHexPrefix", "0x10\n", "0.00"),
        accepted("LeadingWhiteSpaceAndEmptyLines", " \t\r\v\f\n\n   42 and more\n", "2184.00"),
        accepted("WordEndsAtEndOfInput", "500", "26000.00"),
        accepted("Largest", "2147483647\n", "111669149644.00"),
        accepted("Smallest", "-2147483648\n", "-111669149696.00"),
        rejected("EmptyInput", "", "no weekly amount was entered"),
        rejected("OnlyWhiteSpace", " \n\t\n", "no weekly amount was entered"),
        rejected("Letters", "abc\n", "'abc' is not a whole number"),
        rejected("LoneMinus", "-\n", "'-' is not a whole number"),
        rejected("LeadingPoint", ".5\n", "'.5' is not a whole number"),
        rejected("AboveRange", "2147483648\n", "'2147483648'" + range),
        rejected("BelowRange", "-2147483649\n", "'-2147483649'" + range),
        rejected("BeyondLong", "99999999999999999999\n", "'99999999999999999999'" + range),
        rejected("ControlAndNonAsciiBytesEscaped", "\x1b[2J\x7f\xc3\xa9\\'\n",
                 "'\\x1B[2J\\x7F\\xC3\\xA9\\\\\\'' is not a whole number"),
        accepted("ManyLeadingZeros", std::string(100000, '0') + "42\n", "2184.00"),
        rejected("ShownWhole", std::string(40, 'x') + "\n",
                 "'" + std::string(40, 'x') + "' is not a whole number"),
        rejected("ShownCutAfter40Bytes", std::string(41, 'x') + "\n",
                 "'" + std::string(40, 'x') + "'... is not a whole number"),
        rejected("LastControlByteEscaped", "\x1f\n", "'\\x1F' is not a whole number"),
        rejected("LastPrintableByteShown", "~\n", "'~' is not a whole number"),
        rejected("LongWordCutShort", std::string(1000, 'x') + "\n",
                 "'" + std::string(40, 'x') + "'... is not a whole number"),
        rejected("LongNumberCutShort", std::string(1000, '9') + "\n",
                 "'" + std::string(40, '9') + "'..." + range),
        rejected("ShownTextFillsItsRoom", std::string(41, '\x01') + "\n",
                 "'" + repeated("\\x01", 40) + "'... is not a whole number")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Paycalc, IgnoresArguments)
{
    const auto run = runProgram(paycalc, "500\n", {"--help", "-x", "7"});
    EXPECT_EQ(run.out, bannerAndPrompt + resultLine("26000.00"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 200);
}

TEST(Paycalc, ShowsThePromptBeforeAnyInputArrives)
{
    ChildProcess child(paycalc, {});
    // The prompt has no newline, so it arrives only if paycalc flushes it before reading.
    // Otherwise this read would wait out its time limit and return too little. What it returns is
    // taken out of the collected output, which is why the run below holds the result line alone.
    EXPECT_EQ(child.readStdout(bannerAndPrompt.size()), bannerAndPrompt);
    const auto run = child.finish("500\n");
    EXPECT_EQ(run.out, resultLine("26000.00"));
    EXPECT_EQ(run.status, 200);
}

// Standard input that cannot be read is an error of its own, not an empty input.
struct UnreadableInput {
    const char* name;
    StdinKind stdinKind;
    std::string reason;
};

void PrintTo(const UnreadableInput& row, std::ostream* os)
{
    *os << row.name;
}

class PaycalcUnreadableInput : public testing::TestWithParam<UnreadableInput> {};

TEST_P(PaycalcUnreadableInput, ReportsAReadErrorWithoutAResult)
{
    ChildProcess child(paycalc, {}, {.stdinKind = GetParam().stdinKind});
    const auto run = child.finish("");
    EXPECT_EQ(run.out, bannerAndPrompt);
    EXPECT_EQ(run.err, "paycalc: read error: " + GetParam().reason + "\n");
    EXPECT_EQ(run.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PaycalcUnreadableInput,
    testing::Values(UnreadableInput{"Directory", StdinKind::Directory, "Is a directory"},
                    UnreadableInput{"Closed", StdinKind::Closed, "Bad file descriptor"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Paycalc, ReportsAFailedWriteInsteadOfSuccess)
{
    // Standard output is not captured for these kinds, so only the error text and the status can
    // be checked.
    for (const auto& [stdoutKind, reason] : failingOutputs) {
        SCOPED_TRACE(reason);
        const auto run = runProgram(paycalc, "500\n", {}, stdoutKind);
        EXPECT_EQ(run.err, std::string("paycalc: write error: ") + reason + "\n");
        EXPECT_EQ(run.status, 1);
    }
}

// A read that fails after part of the word arrived: the part is no amount, and the failure is
// what is reported. A non-blocking pipe whose writer stays open fails just after its contents.
TEST(Paycalc, ReportsAReadErrorInsideTheWord)
{
    std::array<int, 2> pipeFds{};
    ASSERT_EQ(::pipe2(pipeFds.data(), O_CLOEXEC | O_NONBLOCK), 0);
    // Eleven nines would be out of range if converted, so the test also shows that the read error
    // is reported ahead of the outcome.
    const std::string part = "99999999999";
    ASSERT_EQ(::write(pipeFds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));

    // The child's descriptor shares the pipe's non-blocking mode. The write end must stay open
    // until the run is over: with it closed, paycalc would meet an ordinary end of input instead
    // of a failed read.
    ChildProcess child(paycalc, {}, {.stdinKind = StdinKind::File, .stdinFile = pipeFds[0]});
    const auto run = child.finish("");
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(run.out, bannerAndPrompt);
    EXPECT_EQ(run.err, "paycalc: read error: Resource temporarily unavailable\n");
    EXPECT_EQ(run.status, 1);
}

TEST(Paycalc, ReportsAResultLineThatCouldNotBeWritten)
{
    ChildProcess child(paycalc, {});
    // Taking the whole banner first ensures that its writes have succeeded. paycalc is then
    // waiting for input, so the result line is the first write to meet the closed pipe.
    EXPECT_EQ(child.readStdout(bannerAndPrompt.size()), bannerAndPrompt);
    child.closeStdout();
    const auto run = child.finish("500\n");
    EXPECT_EQ(run.err, "paycalc: write error: Broken pipe\n");
    EXPECT_EQ(run.status, 1);
}

TEST(Paycalc, ReportsAReadErrorAndAWriteErrorEachWithItsReason)
{
    ChildProcess child(paycalc, {},
                       {.stdinKind = StdinKind::Directory, .stdoutKind = StdoutKind::DevFull});
    const auto run = child.finish("");
    // The read error is printed at once and the write error at the end. The banner's failure came
    // first, so its reason must survive the errno set by the failed read.
    EXPECT_EQ(run.err, "paycalc: read error: Is a directory\n"
                       "paycalc: write error: No space left on device\n");
    EXPECT_EQ(run.status, 1);
}

// A failed write leaves errno set: it must not be taken for a failed read.
TEST(Paycalc, ReportsBothARejectedAmountAndAFailedWrite)
{
    for (const auto& [input, message] : {
             std::pair{"abc\n", "'abc' is not a whole number"},
             std::pair{"", "no weekly amount was entered"},
         }) {
        SCOPED_TRACE(message);
        const auto run = runProgram(paycalc, input, {}, StdoutKind::DevFull);
        EXPECT_EQ(run.err, std::string("paycalc: ") + message +
                               "\npaycalc: write error: No space left on device\n");
        EXPECT_EQ(run.status, 1);
    }
}

TEST(Paycalc, LeavesARegularFileJustAfterTheWord)
{
    const int file = ::memfd_create("input", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    // Not a space after the word: a space is what a wrong byte pushed back would most
    // likely be.
    const std::string input = "\n  42\r\nthe rest\nof the file\n";
    ASSERT_EQ(::write(file, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // The write left the offset at the end, and the child shares this offset; without the rewind
    // it would find no input.
    ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);

    ChildProcess child(paycalc, {}, {.stdinKind = StdinKind::File, .stdinFile = file});
    const auto run = child.finish("");
    EXPECT_EQ(run.out, bannerAndPrompt + resultLine("2184.00"));
    EXPECT_EQ(run.status, 200);

    std::array<char, 64> rest{};
    // Reads on from the shared offset, which must be back at 5, just after "\n  42", even if
    // paycalc's stream had read further ahead.
    const ssize_t got = ::read(file, rest.data(), rest.size());
    ::close(file);
    ASSERT_GE(got, 0);
    EXPECT_EQ(std::string(rest.data(), static_cast<std::size_t>(got)),
              "\r\nthe rest\nof the file\n");
}

// What the program keeps must not grow with its input: a word far larger than the address
// space it may use is read to its end, every leading zero of it.
TEST(Paycalc, ReadsAWordLargerThanItsAddressSpace)
{
#if !PAYTOOLS_ADDRESS_SPACE_LIMIT_HOLDS
    // Skipping returns from the test, so nothing below runs in such a build.
    GTEST_SKIP() << "this build reserves address space of its own";
#endif
    constexpr std::size_t limit = 32U << 20U;
    ChildProcess child(paycalc, {}, {.addressSpaceLimit = limit});
    // Sends 64 MiB of zeros to a program limited to 32 MiB. Leading zeros are not stored, so the
    // number converted is just 42, and 52 * 42 gives 2184.
    const auto run = child.finish(std::string(2 * limit, '0') + "42\n");
    EXPECT_EQ(run.out, bannerAndPrompt + resultLine("2184.00"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 200);
}

} // namespace
