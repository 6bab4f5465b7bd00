#pragma once

// --dry-run: the exchange as it would go, against a stand-in for a server that offers 8BITMIME
// and SMTPUTF8 and takes everything, and connects to nobody.

#include "command_line.h"
#include "exchange/ports.h"

#include <cstdio>
#include <vector>

namespace cli {

/// Runs the exchange against the stand-in and prints to `out` what reaches it: the MAIL and
/// RCPT commands as sent, an empty line, and the message text as the server keeps it (dot-
/// stuffing undone, without the end-of-data line), every line ended by CR LF. Returns the exit
/// status; the reason of a failure goes to standard error. The caller has set up the connection
/// first (setUpConnection), as for a real run, so that both refuse the same options; a server
/// text that cannot be used is refused here, by the exchange, as in a real run.
int dryRun(const Options &options, exchange::BodySource &body,
           std::vector<exchange::Attachment> attachments, std::FILE *out);

} // namespace cli
