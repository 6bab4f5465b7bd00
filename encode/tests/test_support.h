#pragma once

// What the encoder's tests and the tool's tests share: random bytes, a temporary folder of
// files, and running a program with its output captured.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace uutest {

/// count bytes from a generator seeded with seed: the same bytes on every run.
std::string randomBytes(std::size_t count, std::uint32_t seed);

std::string readFile(const std::filesystem::path &path);
void writeFile(const std::filesystem::path &path, std::string_view bytes);

/// A folder of its own under the system's temporary folder, removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    /// Writes bytes to the file `name` in the folder, making the folders on the way.
    std::filesystem::path write(const std::filesystem::path &name, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

struct RunOptions {
    /// Where the program starts; empty: where the test runs.
    std::filesystem::path workingDirectory;
    /// A file to open as the program's standard output; empty: the output is captured.
    std::filesystem::path standardOutput;
    /// Standard descriptors (0, 1, 2) the program starts with closed; nothing is captured from
    /// a closed one.
    std::vector<int> closedDescriptors;
};

struct RunResult {
    /// The exit status, or 128 + the signal that ended the program.
    int exitCode = -1;
    std::string out;
    std::string err;
    /// The program's peak resident memory.
    long maxResidentKiB = 0;
    /// It had to be killed: it ran past the limit of one run.
    bool timedOut = false;
};

/// Runs argv[0] with the arguments argv and waits, at most a minute, for it to end.
RunResult run(const std::vector<std::string> &argv, const RunOptions &options = {});

/// The number of file descriptors this process has open.
std::size_t openDescriptorCount();

} // namespace uutest
