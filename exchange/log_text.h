#pragma once

// Makes server text safe to show in the log, so that a server cannot drive the terminal or
// the text box of someone reading it.

#include <string>
#include <string_view>

namespace exchange {

/// The text with C0 controls other than tab, CR and LF, DEL and C1 controls replaced by "?",
/// and every ill-formed UTF-8 sequence by U+FFFD.
std::string sanitiseForLog(std::string_view text);

} // namespace exchange
