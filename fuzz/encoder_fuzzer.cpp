// Arbitrary bytes through the UU encoder, in arbitrary pieces and, for a quarter of the
// inputs, through EncodeFile as a file.

#include "checks/abort_on_problem.h"
#include "checks/encoder.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    fuzzing::abortOnProblem(fuzzing::checkEncoder(input));
    if (size > 0 && (data[0] & 0xC0) == 0xC0)
        fuzzing::abortOnProblem(fuzzing::checkEncodeFile(input.substr(1)));
    return 0;
}
