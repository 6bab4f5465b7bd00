#include "exchange/reply_judge.h"

namespace exchange {

Verdict judge(int code, Expected expected) {
    if (expected == Expected::ClosingChannel && code == 221) {
        return Verdict::Accepted;
    }
    if (code == 421) {
        return Verdict::ServiceClosing;
    }
    if (code == 221) {
        return Verdict::SessionEnded;
    }
    const int firstDigit = code / 100;
    if (firstDigit == 4) {
        return Verdict::TransientRefusal;
    }
    if (firstDigit == 5) {
        return Verdict::PermanentRefusal;
    }
    switch (expected) {
    case Expected::PositiveCompletion:
        return firstDigit == 2 ? Verdict::Accepted : Verdict::WrongClass;
    case Expected::PositiveIntermediate:
        return firstDigit == 3 ? Verdict::Accepted : Verdict::WrongClass;
    case Expected::ClosingChannel:
        return Verdict::WrongClass;
    }
    return Verdict::WrongClass;
}

const char *describe(Expected expected) {
    switch (expected) {
    case Expected::PositiveCompletion:
        return "2xx";
    case Expected::PositiveIntermediate:
        return "3xx";
    case Expected::ClosingChannel:
        return "221";
    }
    return "";
}

} // namespace exchange
