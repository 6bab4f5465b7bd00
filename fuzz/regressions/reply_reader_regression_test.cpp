// Faults the fuzz targets found in the exchange's reply reader, kept as plain tests. Each
// stream is fed whole, one octet at a time and split at every offset.

#include "exchange/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using exchange::ReplyReader;

// Feeds the pieces in order and returns the status after the last one that was taken in full
// or that ended the reading.
ReplyReader::Status feed(const std::vector<std::string> &pieces) {
    ReplyReader reader;
    ReplyReader::Status status = ReplyReader::Status::NeedMore;
    for (const std::string &piece : pieces) {
        std::string_view rest = piece;
        status = reader.read(rest);
        if (status != ReplyReader::Status::NeedMore)
            return status;
    }
    return status;
}

const char *nameOf(ReplyReader::Status status) {
    switch (status) {
    case ReplyReader::Status::NeedMore:
        return "NeedMore";
    case ReplyReader::Status::Complete:
        return "Complete";
    case ReplyReader::Status::Failed:
        return "Failed";
    }
    return "?";
}

std::vector<std::vector<std::string>> splits(const std::string &stream) {
    std::vector<std::vector<std::string>> ways{{stream}};
    std::vector<std::string> octets;
    for (const char c : stream)
        octets.emplace_back(1, c);
    ways.push_back(octets);
    for (std::size_t at = 1; at < stream.size(); ++at)
        ways.push_back({stream.substr(0, at), stream.substr(at)});
    return ways;
}

struct Case {
    const char *name;
    std::string stream;
    ReplyReader::Status expected;
};

TEST(ReplyReaderRegression, LineLimitHoldsWhateverTheSplit) {
    const std::string limit(ReplyReader::maxLineOctets - 4, 'a'); // "220 " + this = 2048
    const Case cases[] = {
        // Found by fuzzing: 2049 octets, the last not a CR, were held waiting for more,
        // though the line was over the limit whatever came next.
        {"2049 octets, no CR at the end", "220 " + limit + "b", ReplyReader::Status::Failed},
        {"2048 octets and the CR of the line end", "220 " + limit + "\r",
         ReplyReader::Status::NeedMore},
        {"2048 octets, CR LF", "220 " + limit + "\r\n", ReplyReader::Status::Complete},
        {"2049 octets, LF", "220 " + limit + "b\n", ReplyReader::Status::Failed},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        for (const auto &pieces : splits(row.stream)) {
            SCOPED_TRACE("in " + std::to_string(pieces.size()) + " pieces, the first of " +
                         std::to_string(pieces.front().size()));
            ASSERT_STREQ(nameOf(feed(pieces)), nameOf(row.expected));
        }
    }
}

} // namespace
