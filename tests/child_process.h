#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

// What the program under test gets as standard input.
enum class StdinKind {
    Pipe,      // a pipe the test writes to and closes
    Closed,    // file descriptor 0 is not open at all
    Directory, // open on a directory, so every read fails with EISDIR
    File,      // ChildOptions::stdinFile, a file the test opened and keeps
};

// Where the program under test writes its standard output.
enum class StdoutKind {
    Pipe,           // captured by the test
    DevFull,        // every write fails with ENOSPC
    HungUpTerminal, // a terminal whose other side has closed: every write fails with EIO
};

// Standard outputs whose writes fail, with the reason a program must report. A full disk fails
// the final flush; a terminal that hung up fails each line as it is written, which leaves only
// the stream's error flag to tell at the end.
struct FailingOutput {
    StdoutKind kind;
    const char* reason;
};
inline constexpr std::array<FailingOutput, 2> failingOutputs{{
    {StdoutKind::DevFull, "No space left on device"},
    {StdoutKind::HungUpTerminal, "Input/output error"},
}};

struct ChildOptions {
    StdinKind stdinKind = StdinKind::Pipe;
    int stdinFile = -1;
    StdoutKind stdoutKind = StdoutKind::Pipe;
    std::size_t addressSpaceLimit = 0; // RLIMIT_AS in bytes; 0 leaves it unlimited
};

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1; // exit status, or 128 + signal number, or -1 if it had to be killed
};

// A program under test, started with its standard streams connected to the test.
// Every wait is bounded, so a program that hangs fails its test instead of stalling the run.
class ChildProcess {
public:
    ChildProcess(const std::string& path, const std::vector<std::string>& args,
                 const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until `count` bytes have arrived, the stream ends or time runs out.
    std::string readStdout(std::size_t count);
    // Stops reading standard output, as a reader that leaves early does: later writes of the
    // program fail with EPIPE (SIGPIPE is ignored).
    void closeStdout();
    // Writes `input` to standard input while collecting output, optionally closes standard
    // input, then collects the rest of the output and waits for the exit.
    ProcessResult finish(const std::string& input, bool closeStdin = true);

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
    std::string out_;
};

// Starts `path`, feeds it `input` and returns what it wrote and its exit status.
ProcessResult runProgram(const std::string& path, const std::string& input,
                         const std::vector<std::string>& args = {},
                         StdoutKind stdoutKind = StdoutKind::Pipe);
