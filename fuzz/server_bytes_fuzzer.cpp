// Server bytes in arbitrary chunks, with connects, timeouts, errors and closes between them.

#include "checks/abort_on_problem.h"
#include "checks/server_bytes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzzing::abortOnProblem(
        fuzzing::checkServerBytes({reinterpret_cast<const char *>(data), size}));
}
