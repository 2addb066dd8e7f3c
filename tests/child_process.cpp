#include "child_process.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr auto timeLimit = std::chrono::seconds(20);

// Programs built for another architecture run under its emulator (a command and its
// arguments, separated by spaces), started by the test itself so that the host needs no
// binfmt_misc entry for them.
std::vector<std::string> emulatorCommand()
{
    std::vector<std::string> words;
    std::istringstream command(PAYTOOLS_EMULATOR);
    for (std::string word; command >> word;) {
        words.push_back(word);
    }
    return words;
}

// The environment of the programs under test: the test's own, less libraries preloaded into
// every process (libfaketime, under a reproducibility check, opens a descriptor of its own in
// each, which a program started with standard input closed would then read).
std::vector<char*> environmentWithoutPreloads()
{
    std::vector<char*> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string_view(*variable).rfind("LD_PRELOAD=", 0) != 0) {
            variables.push_back(*variable);
        }
    }
    variables.push_back(nullptr);
    return variables;
}

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A descriptor the harness opened, closed however the set-up of a child ends.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() { closeFd(fd_); }
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        closeFd(fd_);
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

OwnedFd openChecked(const char* path, int flags)
{
    OwnedFd fd(::open(path, flags | O_CLOEXEC));
    if (fd.get() < 0) {
        throw std::runtime_error(std::string("cannot open ") + path);
    }
    return fd;
}

struct Pipe {
    OwnedFd read;
    OwnedFd write;
};

Pipe makePipe()
{
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// A pseudo-terminal whose master side is closed, as when an ssh connection drops or a
// terminal window closes.
OwnedFd openHungUpTerminal()
{
    const OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    return openChecked(::ptsname(master.get()), O_WRONLY | O_NOCTTY);
}

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Appends whatever is ready on `fd`; closes it at end of stream.
void drain(int& fd, std::string& into)
{
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
    }
}

// Exit status, 128 + signal number, or -1 if the program is still running at the deadline.
int waitForExit(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (remainingMs(deadline) == 0) {
            return -1;
        }
        ::usleep(1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const ChildOptions& options)
{
    const StdinKind stdinKind = options.stdinKind;
    const StdoutKind stdoutKind = options.stdoutKind;
    // A program that exits without reading its input must fail the write, not kill the test.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        throw std::runtime_error("cannot ignore SIGPIPE");
    }

    Pipe inPipe = makePipe();
    Pipe outPipe = makePipe();
    Pipe errPipe = makePipe();
    OwnedFd directory;
    if (stdinKind == StdinKind::Directory) {
        directory = openChecked("/", O_RDONLY | O_DIRECTORY);
    }
    OwnedFd stdoutTarget;
    if (stdoutKind == StdoutKind::DevFull) {
        stdoutTarget = openChecked("/dev/full", O_WRONLY);
    } else if (stdoutKind == StdoutKind::HungUpTerminal) {
        stdoutTarget = openHungUpTerminal();
    }

    static const std::vector<std::string> emulator = emulatorCommand();
    std::vector<char*> argv;
    argv.reserve(emulator.size() + 1 + args.size() + 1);
    for (const auto& word : emulator) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // posix_spawn rather than fork: under qemu-user 7.2 (Debian 12), the child that a
    // dynamically linked i386 program forks never reaches its exec.
    posix_spawn_file_actions_t actions{};
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        throw std::runtime_error("posix_spawn_file_actions_init failed");
    }
    int actionError = 0;
    if (stdinKind == StdinKind::Closed) {
        actionError |= ::posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    } else {
        const int stdinSource = stdinKind == StdinKind::Directory ? directory.get()
                                : stdinKind == StdinKind::File    ? options.stdinFile
                                                                  : inPipe.read.get();
        actionError |= ::posix_spawn_file_actions_adddup2(&actions, stdinSource, STDIN_FILENO);
    }
    const int stdoutFd = stdoutTarget.get() >= 0 ? stdoutTarget.get() : outPipe.write.get();
    actionError |= ::posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    actionError |= ::posix_spawn_file_actions_adddup2(&actions, errPipe.write.get(), STDERR_FILENO);
    const auto environment = environmentWithoutPreloads();
    const int spawnError = actionError != 0 ? actionError
                                            : ::posix_spawnp(&pid_, argv[0], &actions, nullptr,
                                                             argv.data(), environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + path);
    }
    if (options.addressSpaceLimit != 0) {
        // Set before any input is written, so all the reading happens under it.
        const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
        if (::prlimit(pid_, RLIMIT_AS, &limit, nullptr) != 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            throw std::runtime_error("cannot limit the address space of " + path);
        }
    }
    // The child holds its ends now; the test keeps the others.
    stdinFd_ = inPipe.write.release();
    stdoutFd_ = outPipe.read.release();
    stderrFd_ = errPipe.read.release();
}

ChildProcess::~ChildProcess()
{
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string ChildProcess::readStdout(std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    while (stdoutFd_ >= 0 && out_.size() < count) {
        pollfd ready{stdoutFd_, POLLIN, 0};
        if (::poll(&ready, 1, remainingMs(deadline)) <= 0) {
            break;
        }
        drain(stdoutFd_, out_);
    }
    std::string first = out_.substr(0, count);
    out_.erase(0, first.size());
    return first;
}

void ChildProcess::closeStdout()
{
    out_.clear();
    closeFd(stdoutFd_);
}

ProcessResult ChildProcess::finish(const std::string& input, bool closeStdin)
{
    ProcessResult result;
    result.out = std::move(out_);
    std::size_t written = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;

    while (stdoutFd_ >= 0 || stderrFd_ >= 0) {
        if (closeStdin && written == input.size()) {
            closeFd(stdinFd_);
        }
        const bool writing = stdinFd_ >= 0 && written < input.size();
        std::array<pollfd, 3> fds{{{stdoutFd_, POLLIN, 0},
                                   {stderrFd_, POLLIN, 0},
                                   {writing ? stdinFd_ : -1, POLLOUT, 0}}};
        if (::poll(fds.data(), fds.size(), remainingMs(deadline)) <= 0) {
            break; // out of time: the destructor kills the program
        }
        if (fds[0].revents != 0) {
            drain(stdoutFd_, result.out);
        }
        if (fds[1].revents != 0) {
            drain(stderrFd_, result.err);
        }
        if (fds[2].revents != 0) {
            const ssize_t sent = ::write(stdinFd_, input.data() + written, input.size() - written);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
            } else if (errno != EINTR) {
                written = input.size(); // the program closed its input: the rest is not wanted
            }
        }
    }
    if (stdoutFd_ >= 0 || stderrFd_ >= 0) {
        return result; // timed out
    }

    result.status = waitForExit(pid_, deadline);
    if (result.status >= 0) {
        pid_ = -1;
    }
    return result;
}

ProcessResult runProgram(const std::string& path, const std::string& input,
                         const std::vector<std::string>& args, StdoutKind stdoutKind)
{
    ChildProcess child(path, args, {.stdoutKind = stdoutKind});
    return child.finish(input);
}
