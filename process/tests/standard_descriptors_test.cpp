#include "standard_descriptors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What a child found wrong, one bit each, so that its exit status tells the test.
enum Problem : int {
    ReportedFailure = 1,
    StillClosed = 2,
    NotDevNull = 4,
    OpenOneReplaced = 8,
    UsableAfterClosing = 16,
    NextFileTakesAStandardOne = 32,
};

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// In a child of its own: closes the descriptors in `closed` (bit 0 for standard input, and so
// on), calls openStandardDescriptors() and looks at what stands on 0, 1 and 2 afterwards.
int problemsAfterClosing(int closed) {
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    if (child == 0) {
        struct stat before[3] = {};
        struct stat devNull = {};
        if (::stat("/dev/null", &devNull) != 0) {
            ::_exit(127);
        }
        for (int descriptor = 0; descriptor < 3; ++descriptor) {
            if ((closed & (1 << descriptor)) != 0) {
                ::close(descriptor);
            } else if (::fstat(descriptor, &before[descriptor]) != 0) {
                ::_exit(126);
            }
        }
        int problems = process::openStandardDescriptors() ? 0 : ReportedFailure;
        for (int descriptor = 0; descriptor < 3; ++descriptor) {
            struct stat now = {};
            if (::fstat(descriptor, &now) != 0) {
                problems |= StillClosed;
                continue;
            }
            if ((closed & (1 << descriptor)) == 0) {
                problems |= sameFile(now, before[descriptor]) ? 0 : OpenOneReplaced;
                continue;
            }
            problems |= S_ISCHR(now.st_mode) && now.st_rdev == devNull.st_rdev ? 0 : NotDevNull;
            // What was closed still cannot be used the way the program would use it.
            char byte = 'x';
            const ssize_t used = descriptor == STDIN_FILENO ? ::read(descriptor, &byte, 1)
                                                            : ::write(descriptor, &byte, 1);
            problems |= used == -1 && errno == EBADF ? 0 : UsableAfterClosing;
        }
        const int next = ::open("/dev/null", O_RDONLY);
        problems |= next > STDERR_FILENO ? 0 : NextFileTakesAStandardOne;
        ::_exit(problems);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every set of closed standard descriptors, none and all three among them.
TEST(StandardDescriptors, OpensEachClosedOneOnDevNullAndLeavesTheOthers) {
    for (int closed = 0; closed < 8; ++closed) {
        SCOPED_TRACE("closed: " + std::string((closed & 1) != 0 ? "0 " : "") +
                     ((closed & 2) != 0 ? "1 " : "") + ((closed & 4) != 0 ? "2" : ""));
        EXPECT_EQ(problemsAfterClosing(closed), 0);
    }
}

} // namespace
