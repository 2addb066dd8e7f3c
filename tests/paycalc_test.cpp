#include "child_process.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

const std::string paycalc = PAYCALC_PATH;

const std::string bannerAndPrompt = "------------------------------------\n"
                                    "|         Name: your_name          |\n"
                                    "|        Class: VEXL 349 06        |\n"
                                    "|   Assignment: debugging          |\n"
                                    "|     Due Date: 01-01-2024         |\n"
                                    "------------------------------------\n"
                                    "Please input home much you would like to make per week: ";

std::string resultLine(const std::string& figure)
{
    return "The annual salary is: " + figure + "\n";
}

struct ConversionCase {
    const char* name;
    std::string input;
    std::string figure;
};

void PrintTo(const ConversionCase& row, std::ostream* os)
{
    *os << row.name;
}

class PaycalcConverts : public testing::TestWithParam<ConversionCase> {};

TEST_P(PaycalcConverts, WritesTheAnnualFigureAndExits200)
{
    const auto run = runProgram(paycalc, GetParam().input);
    EXPECT_EQ(run.out, bannerAndPrompt + resultLine(GetParam().figure));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PaycalcConverts,
    testing::Values(ConversionCase{"Typical", "500\n", "26000.00"},
                    ConversionCase{"Zero", "0\n", "0.00"},
                    ConversionCase{"NegativeZero", "-0\n", "0.00"},
                    ConversionCase{"Negative", "-100\n", "-5200.00"},
                    ConversionCase{"PlusSign", "+7\n", "364.00"},
                    ConversionCase{"LeadingZeros", "007\n", "364.00"},
                    ConversionCase{"FractionIgnored", "12.99\n", "624.00"},
                    ConversionCase{"TrailingTextIgnored", "12abc\n", "624.00"},
                    ConversionCase{"NoHexPrefix", "0x10\n", "0.00"},
                    ConversionCase{"LeadingWhiteSpaceAndEmptyLines",
                                   " \t\r\v\f\n\n   42 and more\n", "2184.00"},
                    ConversionCase{"WordEndsAtEndOfInput", "500", "26000.00"},
                    ConversionCase{"Largest", "2147483647\n", "111669149644.00"},
                    ConversionCase{"Smallest", "-2147483648\n", "-111669149696.00"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectionCase {
    const char* name;
    std::string input;
    std::string message;
};

void PrintTo(const RejectionCase& row, std::ostream* os)
{
    *os << row.name;
}

class PaycalcRejects : public testing::TestWithParam<RejectionCase> {};

TEST_P(PaycalcRejects, ExplainsOnStandardErrorAndExits1)
{
    const auto run = runProgram(paycalc, GetParam().input);
    EXPECT_EQ(run.out, bannerAndPrompt);
    EXPECT_EQ(run.err, "paycalc: " + GetParam().message + "\n");
    EXPECT_EQ(run.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PaycalcRejects,
    testing::Values(RejectionCase{"EmptyInput", "", "no weekly amount was entered"},
                    RejectionCase{"OnlyWhiteSpace", " \n\t\n", "no weekly amount was entered"},
                    RejectionCase{"Letters", "abc\n", "'abc' is not a whole number"},
                    RejectionCase{"LoneMinus", "-\n", "'-' is not a whole number"},
                    RejectionCase{"LeadingPoint", ".5\n", "'.5' is not a whole number"},
                    RejectionCase{"AboveRange", "2147483648\n",
                                  "'2147483648' is out of range (-2147483648 to 2147483647)"},
                    RejectionCase{"BelowRange", "-2147483649\n",
                                  "'-2147483649' is out of range (-2147483648 to 2147483647)"},
                    RejectionCase{
                        "BeyondLong", "99999999999999999999\n",
                        "'99999999999999999999' is out of range (-2147483648 to 2147483647)"},
                    RejectionCase{"ControlAndNonAsciiBytesEscaped", "\x1b[2J\x7f\xc3\xa9\\'\n",
                                  "'\\x1B[2J\\x7F\\xC3\\xA9\\\\\\'' is not a whole number"},
                    RejectionCase{"LongWordCutShort", std::string(1000, 'x') + "\n",
                                  "'" + std::string(40, 'x') + "'... is not a whole number"},
                    RejectionCase{"LongNumberCutShort", std::string(1000, '9') + "\n",
                                  "'" + std::string(40, '9') +
                                      "'... is out of range (-2147483648 to 2147483647)"}),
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
    EXPECT_EQ(child.readStdout(bannerAndPrompt.size()), bannerAndPrompt);
    const auto run = child.finish("500\n");
    EXPECT_EQ(run.out, resultLine("26000.00"));
    EXPECT_EQ(run.status, 200);
}

TEST(Paycalc, TreatsClosedStandardInputAsNoAmount)
{
    ChildProcess child(paycalc, {}, StdinKind::Closed);
    const auto run = child.finish("");
    EXPECT_EQ(run.out, bannerAndPrompt);
    EXPECT_EQ(run.err, "paycalc: no weekly amount was entered\n");
    EXPECT_EQ(run.status, 1);
}

TEST(Paycalc, ReportsAFailedWriteInsteadOfSuccess)
{
    const auto run = runProgram(paycalc, "500\n", {}, StdoutKind::DevFull);
    EXPECT_EQ(run.err, "paycalc: write error: No space left on device\n");
    EXPECT_EQ(run.status, 1);
}

TEST(Paycalc, ReportsBothARejectedAmountAndAFailedWrite)
{
    const auto run = runProgram(paycalc, "abc\n", {}, StdoutKind::DevFull);
    EXPECT_EQ(run.err, "paycalc: 'abc' is not a whole number\n"
                       "paycalc: write error: No space left on device\n");
    EXPECT_EQ(run.status, 1);
}

} // namespace
