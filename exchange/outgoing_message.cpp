#include "exchange/outgoing_message.h"

#include "exchange/commands.h"
#include "exchange/url_text.h"

#include <algorithm>
#include <utility>

namespace exchange {

namespace {

// RFC 2046 §5.1.1: a boundary is at most 70 characters.
constexpr std::size_t maxUniqueInBoundary = 60;
// How many boundaries are looked for in the body at once; a body that holds every one of them
// was made to.
constexpr std::size_t boundariesTried = 10;

// Reads the source from its start, at most `size` octets, and leaves it at its start again.
template <typename Take>
void readFromStart(BodySource &source, std::uint64_t size, Take take) {
    source.rewind();
    std::uint64_t read = 0;
    while (read < size) {
        std::string_view part = source.next();
        if (part.empty()) {
            break;
        }
        part = part.substr(
            0, static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), size - read)));
        read += part.size();
        if (!take(part)) {
            break;
        }
    }
    source.rewind();
}

} // namespace

MessageOutline outlineMessage(Controls &controls) {
    const BodyFacts facts = controls.body().facts();
    MessageOutline outline;
    outline.size = facts.size;
    if (controls.bodyIsMessage()) {
        outline.problem = preparedMessageProblem(facts);
        outline.eightBit = facts.nonAscii;
        return outline;
    }
    outline.eightBit = isEightBit(facts);
    for (const Attachment &file : controls.attachments()) {
        if (file.content != nullptr) {
            outline.size += base64Size(file.content->facts().size);
            outline.hasAttachments = true;
        }
    }
    return outline;
}

void PreparedHeaderScanner::add(std::string_view part) {
    for (const char c : part) {
        if (ended_) {
            return;
        }
        if (afterCarriageReturn_) {
            afterCarriageReturn_ = false;
            if (c == '\n') {
                continue; // the CR LF is one line end
            }
        }
        if (c == '\r' || c == '\n') {
            ended_ = atLineStart_;
            atLineStart_ = true;
            afterCarriageReturn_ = c == '\r';
            inName_ = true;
            name_.clear();
            continue;
        }
        if (atLineStart_) {
            atLineStart_ = false;
            // RFC 5322 §2.2.3: a line that starts with a blank goes on the field before it.
            inName_ = c != ' ' && c != '\t';
        }
        if (!inName_) {
            continue;
        }
        if (c == ':') {
            endName();
            continue;
        }
        // No name that counts here is this long.
        constexpr std::size_t longestName = 64;
        name_ += c;
        inName_ = name_.size() <= longestName;
    }
}

void PreparedHeaderScanner::endName() {
    inName_ = false;
    // RFC 5322 §4.5.1: blanks may stand between the name and its colon.
    std::string_view name = name_;
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
        name.remove_suffix(1);
    }
    header_.hasDate = header_.hasDate || equalsIgnoringCase(name, "date");
    header_.hasMessageId = header_.hasMessageId || equalsIgnoringCase(name, "message-id");
}

PreparedHeader lookAtPreparedHeader(BodySource &body, std::uint64_t size) {
    PreparedHeaderScanner scanner;
    readFromStart(body, size, [&scanner](std::string_view part) {
        scanner.add(part);
        return !scanner.ended();
    });
    return scanner.header();
}

std::string chooseBoundary(BodySource &body, const BodyFacts &facts, TransferEncoding encoding,
                           std::string_view unique) {
    std::string base = "=_";
    for (const char c : unique) {
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if ((letterOrDigit || c == '.') && base.size() < 2 + maxUniqueInBoundary) {
            base += c;
        }
    }
    if (encoding == TransferEncoding::QuotedPrintable) {
        return base;
    }
    std::vector<std::string> candidates{base};
    for (std::size_t n = 1; n < boundariesTried; ++n) {
        candidates.push_back(base + "_" + std::to_string(n));
    }
    std::vector<TextSearch> searches(candidates.begin(), candidates.end());
    readFromStart(body, facts.size, [&searches](std::string_view part) {
        for (TextSearch &search : searches) {
            search.add(part);
        }
        return std::any_of(searches.begin(), searches.end(),
                           [](const TextSearch &search) { return !search.found(); });
    });
    for (std::size_t n = 0; n < candidates.size(); ++n) {
        if (!searches[n].found()) {
            return candidates[n];
        }
    }
    throw FieldError("the message holds every multipart boundary tried");
}

OutgoingMessage::OutgoingMessage(Controls &controls, std::string date, std::string_view unique,
                                 std::string_view domain, bool eightBitAllowed,
                                 std::size_t pieceSize, bool chunked)
    : date_(std::move(date))
    , messageId_(std::string(unique) + "@" + std::string(domain))
    , body_(controls.body()) {
    MessageFields fields;
    fields.date = date_;
    fields.messageId = messageId_;
    fields.eightBitAllowed = eightBitAllowed;
    fields.chunked = chunked;
    charset_ = body_.charset();
    fields.charset = charset_;
    const bool prepared = controls.bodyIsMessage();
    if (!prepared) {
        for (const auto &[field, value] :
             {std::pair{Field::From, &from_}, std::pair{Field::To, &to_},
              std::pair{Field::Cc, &cc_}, std::pair{Field::ReplyTo, &replyTo_},
              std::pair{Field::Subject, &subject_}}) {
            *value = controls.fieldText(field);
            if (std::string problem = fieldProblem(field, *value); !problem.empty()) {
                throw FieldError(problem);
            }
        }
        headers_ = controls.headers();
        for (const HeaderField &header : headers_) {
            if (std::string problem = headerProblem(header.name, header.value); !problem.empty()) {
                throw FieldError(problem);
            }
            ownHeaders_.push_back({header.name, header.value});
        }
        attachments_ = controls.attachments();
        std::erase_if(attachments_, [](const Attachment &file) { return file.content == nullptr; });
        for (const Attachment &file : attachments_) {
            if (std::string problem = attachmentProblem(file.name, file.contentType);
                !problem.empty()) {
                throw FieldError(problem);
            }
            parts_.push_back({file.name, file.contentType, file.content->facts().size});
            file.content->rewind();
        }
        fields.from = from_;
        fields.to = to_;
        fields.cc = cc_;
        fields.replyTo = replyTo_;
        fields.subject = subject_;
        fields.headers = ownHeaders_;
        fields.attachments = parts_;
    }
    const BodyFacts facts = body_.facts();
    body_.rewind();
    if (prepared) {
        fields.prepared = lookAtPreparedHeader(body_, facts.size);
    } else if (!parts_.empty()) {
        boundary_ =
            chooseBoundary(body_, facts, chooseTransferEncoding(facts, eightBitAllowed), unique);
        fields.boundary = boundary_;
    }
    writer_.emplace(fields, facts, pieceSize);
}

void OutgoingMessage::next(std::string &piece) {
    while (!writer_->next(piece)) {
        const std::size_t source = writer_->source();
        BodySource &from = source == 0 ? body_ : *attachments_[source - 1].content;
        writer_->feed(from.next());
    }
}

} // namespace exchange
