// Every seed of the fuzz targets and every input that once broke one of their properties,
// run through the same checks as ordinary tests, so a fault once found stays found.

#include "checks/encoder.h"
#include "checks/message_text.h"
#include "checks/server_bytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Target {
    const char *name; // the folder under corpus/ and regressions/
    std::string (*check)(std::string_view input);
};

// Names the row in the test's name instead of its bytes.
void PrintTo(const Target &target, std::ostream *out) {
    *out << target.name;
}

std::string checkEncoderBothWays(std::string_view input) {
    std::string problem = fuzzing::checkEncoder(input);
    if (problem.empty() && !input.empty())
        problem = fuzzing::checkEncodeFile(input.substr(1));
    return problem;
}

std::vector<fs::path> inputsOf(const std::string &target) {
    std::vector<fs::path> files;
    for (const char *folder : {"corpus", "regressions"}) {
        const fs::path directory = fs::path(QUILLMAST_FUZZ_DIR) / folder / target;
        if (!fs::is_directory(directory))
            continue;
        for (const fs::directory_entry &entry : fs::directory_iterator(directory))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    }
    return files;
}

std::string contentsOf(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Replay : public testing::TestWithParam<Target> {};

TEST_P(Replay, EveryKeptInputKeepsEveryProperty) {
    const std::vector<fs::path> files = inputsOf(GetParam().name);
    ASSERT_FALSE(files.empty()) << "no seeds for " << GetParam().name;
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(GetParam().check(contentsOf(file)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(FuzzTargets, Replay,
                         testing::Values(Target{"server_bytes", fuzzing::checkServerBytes},
                                         Target{"message_text", fuzzing::checkMessageText},
                                         Target{"encoder", checkEncoderBothWays}),
                         [](const testing::TestParamInfo<Target> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
