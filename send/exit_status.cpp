#include "exit_status.h"

#include <sysexits.h>

namespace cli {

int exitStatusFor(exchange::Outcome outcome) {
    switch (outcome) {
    case exchange::Outcome::Complete:
        return EX_OK;
    case exchange::Outcome::PartlyComplete:
        // Not a retry: the message reached the recipients the server took.
        return EX_NOUSER;
    case exchange::Outcome::BadServerText:
        return EX_USAGE;
    case exchange::Outcome::FieldRefused:
        return EX_DATAERR;
    case exchange::Outcome::HostNotFound:
        return EX_NOHOST;
    case exchange::Outcome::PermanentFailure:
        return EX_UNAVAILABLE;
    case exchange::Outcome::TemporaryFailure:
        return EX_TEMPFAIL;
    case exchange::Outcome::ProtocolError:
        return EX_PROTOCOL;
    case exchange::Outcome::BodyUnreadable:
        return EX_IOERR;
    case exchange::Outcome::MaybeTaken:
        // None of sysexits.h's statuses: 75 would invite the retry that delivers it twice.
        return 1;
    case exchange::Outcome::Untrusted:
        return EX_PROTOCOL;
    case exchange::Outcome::LoginFailed:
        return EX_NOPERM;
    }
    return EX_SOFTWARE;
}

} // namespace cli
