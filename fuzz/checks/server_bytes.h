#pragma once

// Drives exchange::Form1 with server behaviour read from arbitrary bytes and checks what it
// does: which commands it sends and when, what it logs, how it ends.
//
// The input: its first octet picks the setting (bits 0-2 the server text, bit 3 whether the
// host name is fully qualified, bits 4-5 the body). The rest is what the server sends, with
// the octets 0xF5-0xFF, which never occur in UTF-8, standing for events:
//   F5 k  repeat the bytes not yet delivered until they fill (k + 1) KiB
//   F6    the next SendData fails          F7, FF  deliver what has come so far
//   F8    the connection comes up           F9      the watchdog runs out
//   FA    the reply limit runs out          FB      a socket error
//   FC    the server closes                 FD      the host is not found
//   FE    the user clicks Send (when it is enabled)
// Bytes are delivered, octets as they are, before every event; at the input's end the server
// closes the connection.

#include <string>
#include <string_view>

namespace fuzzing {

/// Returns a description of the first property that failed, or an empty text.
std::string checkServerBytes(std::string_view input);

} // namespace fuzzing
