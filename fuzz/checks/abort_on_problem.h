#pragma once

// The fuzz targets' one way of reporting: a broken property aborts, so libFuzzer saves the
// input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzing {

inline int abortOnProblem(const std::string &problem) {
    if (problem.empty())
        return 0;
    std::fprintf(stderr, "\nPROPERTY BROKEN: %s\n", problem.c_str());
    std::abort();
}

} // namespace fuzzing
