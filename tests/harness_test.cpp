// The harness that starts the programs under test: where it could make a test pass without
// testing anything, it is tested itself, on programs of this machine.
#include "child_process.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

bool runsUnderEmulator()
{
    return !std::string(PAYTOOLS_EMULATOR).empty();
}

TEST(Harness, ReadsAKillingSignalAsSuch)
{
    if (runsUnderEmulator()) {
        GTEST_SKIP() << "the harness starts every program under the emulator here";
    }
    ChildProcess child("/bin/sh", {"-c", "printf written; kill -ABRT $$"});
    const auto run = child.finish("");
    EXPECT_EQ(run.out, "written");
    EXPECT_EQ(run.status, 128 + SIGABRT);
}

TEST(Harness, GivesUpOnAProgramThatNeverExits)
{
    if (runsUnderEmulator()) {
        GTEST_SKIP() << "the harness starts every program under the emulator here";
    }
    const auto start = std::chrono::steady_clock::now();
    ChildProcess child("/bin/sleep", {"3600"});
    const auto run = child.finish("");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, -1);
    // The harness's limit is 20 s: a program that hangs fails within it, not at ctest's timeout.
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(Harness, AppliesTheAddressSpaceLimit)
{
    if (runsUnderEmulator()) {
        GTEST_SKIP() << "the harness starts every program under the emulator here";
    }
    // The shell reads its line first, so it reports the limit the harness has set by then.
    ChildProcess child("/bin/sh", {"-c", "read line; ulimit -v"},
                       {.addressSpaceLimit = 64U << 20U});
    const auto run = child.finish("go\n");
    EXPECT_EQ(run.out, "65536\n");
    EXPECT_EQ(run.status, 0);
}

std::size_t openDescriptors()
{
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

bool startFails(const std::string& path)
{
    try {
        const ChildProcess child(path, {}, {.stdoutKind = StdoutKind::DevFull});
        return false;
    } catch (const std::runtime_error&) {
        return true;
    }
}

TEST(Harness, ClosesWhatItOpenedWhenAStartFails)
{
    if (runsUnderEmulator()) {
        GTEST_SKIP() << "the emulator starts whatever it is given";
    }
    const std::size_t before = openDescriptors();
    EXPECT_TRUE(startFails("/nonexistent/program"));
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace
