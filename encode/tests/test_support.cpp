/*
 * Supplies tests with repeatable input bytes, file access, scratch folders and child processes
 * whose output, exit code and peak memory can be checked. A TempDir makes its folder on
 * construction and removes it with its contents on destruction, so paths from write() are good
 * only while it lives. run() forks, collects both output streams until they close or time runs
 * out, then reaps the child. A setup failure inside the child shows as an exit code, while a
 * failed system call in the parent throws.
 */
#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace uutest {

namespace {

// Reads errno, so it has to follow the failed call directly.
[[noreturn]] void raiseSystemError(const std::string &what) {
    throw std::system_error(errno, std::system_category(), what);
}

constexpr auto runLimit = std::chrono::minutes(1);

} // namespace

std::string randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    // Drawn as int because the standard does not define this distribution for character types.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(count, '\0');
    for (char &c : bytes) {
        c = static_cast<char>(byte(generator));
    }
    return bytes;
}

std::string readFile(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path &path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out a failed write of buffered bytes, which the destructor would
    // swallow.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, so the string must be writable and afterwards holds
    // the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmast-uu-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        raiseSystemError("mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path &name,
                                     std::string_view bytes) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, bytes);
    return file;
}

RunResult run(const std::vector<std::string> &argv, const RunOptions &options) {
    // Everything the child needs is made before the fork: after it, the child only calls what
    // is safe there.
    std::vector<char *> arguments;
    for (const std::string &argument : argv) {
        arguments.push_back(const_cast<char *>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    const std::string directory = options.workingDirectory.string();
    const std::string standardOutput = options.standardOutput.string();

    int outPipe[2];
    int errPipe[2];
    // Close-on-exec drops the original pipe ends in the new program; the copies dup2 makes on 1
    // and 2 stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        raiseSystemError("pipe2");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        raiseSystemError("fork");
    }
    if (child == 0) {
        int out = outPipe[1];
        if (!standardOutput.empty()) {
            // Without O_CREAT or O_TRUNC the file must already exist and keeps its content;
            // result.out then stays empty.
            out = ::open(standardOutput.c_str(), O_WRONLY);
        }
        if (out < 0 || (!directory.empty() && ::chdir(directory.c_str()) != 0) ||
            ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(errPipe[1], STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        // Closed last, so that a test can also take away descriptors 1 and 2 set up just above.
        for (const int descriptor : options.closedDescriptors) {
            ::close(descriptor);
        }
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    RunResult result;
    // Both pipes are watched together: reading one to its end first could leave the child blocked
    // on the other, full one.
    pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *texts[2] = {&result.out, &result.err};
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + runLimit;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(child, SIGKILL);
            break;
        }
        if (::poll(streams, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            raiseSystemError("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, since a closed pipe may report only POLLHUP; the read
            // then returns 0.
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t count = ::read(streams[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                ::close(streams[i].fd);
                // poll skips negative descriptors.
                streams[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd &stream : streams) {
        if (stream.fd >= 0) {
            ::close(stream.fd);
        }
    }

    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            raiseSystemError("wait4");
        }
    }
    // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.maxResidentKiB = usage.ru_maxrss;
    return result;
}

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        // Includes the descriptor that lists the folder, which cancels out when two counts are
        // compared.
        ++count;
    }
    return count;
}

} // namespace uutest
