// Arbitrary sender, recipient, subject and body texts through the exchange to a server that
// takes everything.

#include "checks/abort_on_problem.h"
#include "checks/message_text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzzing::abortOnProblem(
        fuzzing::checkMessageText({reinterpret_cast<const char *>(data), size}));
}
