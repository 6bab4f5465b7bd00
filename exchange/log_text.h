#pragma once

// Makes text safe to show in the log, so that neither a server nor a message can drive the
// terminal or the text box of someone reading it.

#include <string>
#include <string_view>

namespace exchange {

/// The text as the log shows it. Each of these becomes "?": the C0 controls but tab, LF and a CR
/// that ends a line with the LF after it; so a bare CR, which would send the terminal back to the
/// start of the line for the rest to cover what went before; DEL; the C1 controls
/// (U+0080-U+009F); the bidirectional embeddings, overrides and isolates (U+202A-U+202E,
/// U+2066-U+2069), which reorder what follows them; and the line and paragraph separators
/// (U+2028, U+2029), which break a line where the text holds none. Each maximal ill-formed
/// subpart of the UTF-8 (Unicode §3.9) becomes one U+FFFD. Returns `text` itself when it shows as
/// it is, and otherwise the text as shown, written into `shown`, whose buffer serves the next call
/// again; `text` must not lie in `shown`. One pass over the text, which copies it only when
/// something in it changes.
std::string_view sanitiseForLog(std::string_view text, std::string &shown);

/// The same, as a string of its own.
std::string sanitiseForLog(std::string_view text);

/// The same for a text that stands within one line of the log (a certificate's names, the
/// reason an exchange failed, a file's name): its tabs, CRs and LFs become "?" too, so that it
/// cannot start a line of its own choosing nor line up with the lines around it.
std::string sanitiseLineForLog(std::string_view text);

} // namespace exchange
