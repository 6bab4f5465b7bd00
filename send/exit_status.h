#pragma once

#include "exchange/ports.h"

namespace cli {

/// The exit status for an exchange's end, in the sysexits.h convention of the sendmail
/// family, so a caller can tell a retry (75) from a give-up.
int exitStatusFor(exchange::Outcome outcome);

} // namespace cli
