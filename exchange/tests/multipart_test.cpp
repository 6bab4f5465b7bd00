// The message with attachments (multipart/mixed, base64, file names after RFC 2231), headers of
// the user's own, a message made elsewhere, and the exchange that reads them from the controls.

#include "exchange/form1.h"
#include "exchange/message.h"
#include "exchange/message_detail.h"
#include "exchange/outgoing_message.h"
#include "exchange/testing/decoding.h"
#include "exchange/testing/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace exchange {
namespace {

using testing::decodeBase64;
using testing::decodeQuotedPrintable;
using testing::FakeControls;
using testing::FakeSocket;
using testing::FixedEnvironment;
using testing::splitLines;
using testing::TextSource;

const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"; // Привет
const std::string date = "Tue, 02 Jan 2024 03:04:05 +0000";
const std::string boundary = "=_20240102030405.1a2b3c";

// What a server keeps of the message text (RFC 5321 §4.5.2): the lines before the end-of-data
// line, each without the "." that stuffing put in front of it.
std::string received(std::string_view wire) {
    EXPECT_GE(wire.size(), 5u);
    EXPECT_EQ(wire.substr(wire.size() - 5), "\r\n.\r\n");
    std::string text;
    for (const std::string &line : splitLines(wire.substr(0, wire.size() - 5))) {
        text += (line.starts_with('.') ? line.substr(1) : line) + "\r\n";
    }
    return text;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// An entity's header (RFC 5322 §2.2): names lower-case, folded lines unfolded.
std::map<std::string, std::string> readHeader(std::string_view header) {
    std::map<std::string, std::string> fields;
    std::string last;
    for (const std::string &line : splitLines(header)) {
        if (line.empty()) {
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            fields[last] += line;
            continue;
        }
        const std::size_t colon = line.find(':');
        EXPECT_NE(colon, std::string::npos) << line;
        last = line.substr(0, colon);
        std::transform(last.begin(), last.end(), last.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        EXPECT_EQ(fields.count(last), 0u) << "two " << last << " headers";
        fields[last] = line.substr(std::min(line.size(), colon + 2));
    }
    return fields;
}

// The file name that Content-Disposition gives, as RFC 2231 reads it.
std::string fileName(std::string_view disposition) {
    const std::string quoted = "attachment; filename=\"";
    if (disposition.starts_with(quoted)) {
        EXPECT_EQ(disposition.back(), '"');
        std::string name;
        for (std::size_t i = quoted.size(); i + 1 < disposition.size(); ++i) {
            if (disposition[i] == '\\') {
                ++i;
            }
            name += disposition[i];
        }
        return name;
    }
    // On the header's line or folded onto the next: unfolded, the same.
    const std::string single = "attachment; filename*=UTF-8''";
    if (disposition.starts_with(single)) {
        return percentDecoded(disposition.substr(single.size()));
    }
    std::string joined;
    std::size_t at = disposition.find(';');
    for (std::size_t section = 0; at != std::string_view::npos; ++section) {
        const std::string start = "; filename*" + std::to_string(section) + "*=";
        EXPECT_EQ(disposition.substr(at, start.size()), start) << disposition;
        const std::size_t end = disposition.find(';', at + 1);
        std::string_view text = disposition.substr(at + start.size(), end - at - start.size());
        if (section == 0) {
            EXPECT_TRUE(text.starts_with("UTF-8''")) << disposition;
            text.remove_prefix(7);
        }
        // Each section holds whole characters.
        const std::string octets = percentDecoded(text);
        EXPECT_NE(static_cast<unsigned char>(octets.front()) & 0xC0, 0x80) << disposition;
        joined += octets;
        at = end;
    }
    return joined;
}

struct Entity {
    std::map<std::string, std::string> header;
    std::string content;
};

// The message as a reader takes it apart (RFC 2046 §5.1.1): its header, then each part.
struct Reading {
    std::map<std::string, std::string> header;
    std::vector<Entity> parts;
};

Entity readEntity(std::string_view text) {
    const std::size_t end = text.find("\r\n\r\n");
    EXPECT_NE(end, std::string_view::npos);
    return {readHeader(text.substr(0, end + 2)), std::string(text.substr(end + 4))};
}

Reading readMultipart(std::string_view wire) {
    const std::string text = received(wire);
    const Entity message = readEntity(text);
    Reading reading{message.header, {}};
    const std::string type = message.header.at("content-type");
    const std::string start = "multipart/mixed; boundary=\"";
    EXPECT_TRUE(type.starts_with(start)) << type;
    const std::string found = type.substr(start.size(), type.size() - start.size() - 1);
    EXPECT_LE(found.size(), 70u);
    const std::string delimiter = "\r\n--" + found;
    // No preamble: the first delimiter opens the body.
    std::string body = "\r\n" + message.content;
    std::size_t at = 0;
    while (true) {
        EXPECT_EQ(body.compare(at, delimiter.size(), delimiter), 0) << body.substr(at, 80);
        at += delimiter.size();
        if (body.compare(at, 2, "--") == 0) {
            EXPECT_EQ(body.substr(at), "--\r\n") << "the close delimiter ends the message";
            return reading;
        }
        EXPECT_EQ(body.compare(at, 2, "\r\n"), 0);
        const std::size_t next = body.find(delimiter, at);
        if (next == std::string::npos) {
            ADD_FAILURE() << "no close delimiter";
            return reading;
        }
        reading.parts.push_back(readEntity(std::string_view(body).substr(at + 2, next - at - 2)));
        at = next;
    }
}

struct File {
    std::string name;
    std::string type;
    std::string content;
    // The type in the part's header, where it is not the file's.
    std::string sentType = {};
};

std::string allOctets(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    return text;
}

struct MultipartCase {
    const char *name;
    std::string body;
    bool eightBitAllowed;
    TransferEncoding encoding;
    std::vector<File> files;
};

std::vector<MultipartCase> multipartCases() {
    const File binary{"a.bin", "application/octet-stream", allOctets(768)};
    return {
        {"SevenBitTextAndAFile",
         "Hello,\n.\nsee the file.\n",
         false,
         TransferEncoding::SevenBit,
         {binary}},
        {"EightBitText",
         cyrillic + "\r\n" + cyrillic,
         true,
         TransferEncoding::EightBit,
         {{cyrillic + ".txt", "text/plain", cyrillic}}},
        {"QuotedPrintableText",
         cyrillic + "\n=_" + std::string(1000, 'x'),
         false,
         TransferEncoding::QuotedPrintable,
         {binary}},
        {"EmptyTextAndEmptyFile",
         "",
         false,
         TransferEncoding::SevenBit,
         {{"empty", "text/plain", ""}}},
        {"FilesAroundALineOfBase64",
         "x",
         false,
         TransferEncoding::SevenBit,
         {{"one", "application/octet-stream", allOctets(1)},
          {"fifty-six", "application/octet-stream", allOctets(56)},
          {"fifty-seven", "application/octet-stream", allOctets(57)},
          {"fifty-eight", "application/octet-stream", allOctets(58)},
          {"two lines", "image/png", allOctets(114)}}},
        {"TextEndingWithALineEnd",
         "last line\r\n",
         false,
         TransferEncoding::SevenBit,
         {{"dots.txt", "text/plain", ".\r\n..\r\n"}}},
        // RFC 2045 §6.4: a message or a multipart is never in base64.
        {"CompositeTypesAsOctets",
         "x",
         false,
         TransferEncoding::SevenBit,
         {{"mail.eml", "message/rfc822", "Subject: x\r\n\r\nhi\r\n", "application/octet-stream"},
          {"parts", "Multipart/Mixed", "--b--\r\n", "application/octet-stream"}}},
    };
}

struct Composed {
    std::vector<AttachmentPart> parts;
    MessageFields fields;
};

Composed fieldsFor(const MultipartCase &row) {
    Composed composed;
    for (const File &file : row.files) {
        composed.parts.push_back({file.name, file.type, file.content.size()});
    }
    composed.fields = {"a@example.test",        "b@example.org",     "Hi", date,
                       "1@client.example.test", row.eightBitAllowed, {}};
    composed.fields.attachments = composed.parts;
    composed.fields.boundary = boundary;
    return composed;
}

std::vector<std::string_view> contentsOf(const MultipartCase &row) {
    std::vector<std::string_view> contents;
    for (const File &file : row.files) {
        contents.push_back(file.content);
    }
    return contents;
}

// The body first, in the text's own encoding, then each file in base64 under its name and type.
TEST(Multipart, EachPartAsGiven) {
    for (const MultipartCase &row : multipartCases()) {
        SCOPED_TRACE(row.name);
        const Composed composed = fieldsFor(row);
        const std::vector<std::string_view> contents = contentsOf(row);
        const std::string wire = detail::composeMessage(composed.fields, row.body, contents);
        const Reading reading = readMultipart(wire);
        EXPECT_EQ(reading.header.at("mime-version"), "1.0");
        EXPECT_EQ(reading.header.at("content-type"),
                  "multipart/mixed; boundary=\"" + boundary + "\"");
        // RFC 2045 §6.4: the whole is 8bit when its text is.
        EXPECT_EQ(reading.header.count("content-transfer-encoding"),
                  row.encoding == TransferEncoding::EightBit ? 1u : 0u);
        ASSERT_EQ(reading.parts.size(), row.files.size() + 1);
        const Entity &text = reading.parts.front();
        EXPECT_EQ(text.header.at("content-type"), "text/plain; charset=UTF-8");
        EXPECT_EQ(text.header.at("content-transfer-encoding"), describe(row.encoding));
        const std::string normal = detail::normaliseLineEnds(row.body);
        EXPECT_EQ(row.encoding == TransferEncoding::QuotedPrintable
                      ? decodeQuotedPrintable(text.content)
                      : text.content,
                  normal);
        for (std::size_t n = 0; n < row.files.size(); ++n) {
            SCOPED_TRACE(row.files[n].name);
            const Entity &part = reading.parts[n + 1];
            EXPECT_EQ(part.header.at("content-type"),
                      row.files[n].sentType.empty() ? row.files[n].type : row.files[n].sentType);
            EXPECT_EQ(part.header.at("content-transfer-encoding"), "base64");
            EXPECT_EQ(fileName(part.header.at("content-disposition")), row.files[n].name);
            EXPECT_EQ(decodeBase64(part.content), row.files[n].content);
            // RFC 2045 §6.8: lines of 76 characters, the last one shorter.
            const std::vector<std::string> lines = splitLines(part.content);
            for (std::size_t line = 0; line + 1 < lines.size(); ++line) {
                EXPECT_EQ(lines[line].size(), 76u);
            }
            EXPECT_LE(lines.back().size(), 76u);
            EXPECT_EQ(part.content.size(), base64Size(row.files[n].content.size()));
        }
    }
}

// The message text from sources fed in these parts, each when the writer asks for it.
std::string writeFromSources(const MessageFields &fields, std::string_view body,
                             const std::vector<std::vector<std::string_view>> &sources,
                             std::size_t pieceSize) {
    MessageWriter writer(fields, bodyFacts(body), pieceSize);
    std::vector<std::size_t> fed(sources.size(), 0);
    std::string joined;
    std::string piece;
    std::size_t meant = pieceSize / 8;
    for (std::size_t calls = 0; !writer.done() && calls < 100000; ++calls) {
        if (writer.next(piece)) {
            joined += piece;
            if (!writer.done()) {
                EXPECT_GE(piece.size(), meant);
                EXPECT_TRUE(piece.ends_with("\r\n")) << piece;
                meant = std::min(pieceSize, 2 * meant);
            }
            continue;
        }
        EXPECT_TRUE(writer.needsPart());
        const std::size_t source = writer.source();
        if (fed[source] == sources[source].size()) {
            ADD_FAILURE() << "asked for more than source " << source << " holds";
            break;
        }
        writer.feed(sources[source][fed[source]++]);
    }
    EXPECT_TRUE(writer.done());
    return joined;
}

// Every source fed whole, octet by octet, or cut at every offset, in pieces of every size:
// the same text.
TEST(Multipart, PartsFedSplitAnywhere) {
    for (const MultipartCase &row : multipartCases()) {
        SCOPED_TRACE(row.name);
        const Composed composed = fieldsFor(row);
        std::vector<std::string_view> texts{row.body};
        for (const File &file : row.files) {
            texts.emplace_back(file.content);
        }
        const std::vector<std::string_view> contents = contentsOf(row);
        const std::string whole = detail::composeMessage(composed.fields, row.body, contents);
        const auto nonEmpty = [](std::vector<std::string_view> parts) {
            std::erase_if(parts, [](std::string_view part) { return part.empty(); });
            return parts;
        };
        std::vector<std::vector<std::string_view>> each;
        for (const std::string_view text : texts) {
            each.push_back(nonEmpty({text}));
        }
        for (const std::size_t pieceSize : {std::size_t{8}, std::size_t{200}, std::size_t{4096}}) {
            SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
            EXPECT_EQ(writeFromSources(composed.fields, row.body, each, pieceSize), whole);
            for (std::size_t source = 0; source < texts.size(); ++source) {
                SCOPED_TRACE("source " + std::to_string(source));
                const std::string_view text = texts[source];
                std::vector<std::vector<std::string_view>> split = each;
                split[source].clear();
                for (std::size_t i = 0; i < text.size(); ++i) {
                    split[source].push_back(text.substr(i, 1));
                }
                EXPECT_EQ(writeFromSources(composed.fields, row.body, split, pieceSize), whole)
                    << "octet by octet";
                for (std::size_t cut = 0; cut <= text.size(); ++cut) {
                    split[source] = nonEmpty({text.substr(0, cut), text.substr(cut)});
                    ASSERT_EQ(writeFromSources(composed.fields, row.body, split, pieceSize), whole)
                        << "cut at " << cut;
                }
            }
        }
    }
}

// A boundary that the body does not hold, looked for across the body's parts; a body that
// comes to hold it while it goes out is refused.
TEST(Multipart, BoundaryTheTextDoesNotHold) {
    struct Case {
        const char *name;
        std::string body;
        TransferEncoding encoding;
        std::string boundary;
    };
    const Case cases[] = {
        {"Plain", "hello", TransferEncoding::SevenBit, "=_abc"},
        {"HoldsTheFirst", "see =_abc here", TransferEncoding::SevenBit, "=_abc_1"},
        {"HoldsTwo", "=_abc_1 and =_abc", TransferEncoding::EightBit, "=_abc_2"},
        {"OnlyThePrefix", "=_ab =_abd", TransferEncoding::SevenBit, "=_abc"},
        // Quoted-printable writes "=" as "=3D": it cannot hold the boundary.
        {"QuotedPrintableIsNotRead", "=_abc", TransferEncoding::QuotedPrintable, "=_abc"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        for (const std::size_t partSize : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            TextSource source(row.body, partSize);
            EXPECT_EQ(chooseBoundary(source, bodyFacts(row.body), row.encoding, "a-b/c"),
                      row.boundary);
            EXPECT_EQ(source.given, 0u) << "left at its start";
        }
    }
    // Looked at without it, fed with it.
    const std::vector<AttachmentPart> parts{{"a", "text/plain", 1}};
    MessageFields fields{"a@example.test", "b@example.org", "Hi", date, "1@host", false, {}};
    fields.attachments = parts;
    fields.boundary = "=_abc";
    const std::string lookedAt = "see -=_abX here";
    MessageWriter writer(fields, bodyFacts(lookedAt));
    std::string piece;
    ASSERT_FALSE(writer.next(piece));
    writer.feed("see -=_a");
    ASSERT_FALSE(writer.next(piece));
    EXPECT_THROW(writer.feed("bc here"), BodyError);
}

TEST(Multipart, FileNames) {
    const std::pair<std::string, std::string> exact[] = {
        {"a.txt", "Content-Disposition: attachment; filename=\"a.txt\"\r\n"},
        {"say \"hi\"\\.txt",
         "Content-Disposition: attachment; filename=\"say \\\"hi\\\"\\\\.txt\"\r\n"},
        {"a*'%;=.txt", "Content-Disposition: attachment; filename=\"a*'%;=.txt\"\r\n"},
        // Quoted, it would read as the encoded-word it looks like (RFC 2047 §5).
        {"=?UTF-8?B?SGk=?=.txt", "Content-Disposition: attachment;\r\n"
                                 " filename*=UTF-8''%3D%3FUTF-8%3FB%3FSGk%3D%3F%3D.txt\r\n"},
        {cyrillic.substr(0, 4) + ".txt",
         "Content-Disposition: attachment; filename*=UTF-8''%D0%9F%D1%80.txt\r\n"},
        {cyrillic + ".txt", "Content-Disposition: attachment;\r\n"
                            " filename*=UTF-8''%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82.txt\r\n"},
        {"a b" + cyrillic.substr(0, 2), "Content-Disposition: attachment; "
                                        "filename*=UTF-8''a%20b%D0%9F\r\n"},
        {std::string(50, 'x'),
         "Content-Disposition: attachment;\r\n filename*=UTF-8''" + std::string(50, 'x') + "\r\n"},
        {std::string(70, 'x'), "Content-Disposition: attachment;\r\n filename*0*=UTF-8''" +
                                   std::string(57, 'x') +
                                   ";\r\n filename*1*=" + std::string(13, 'x') + "\r\n"},
    };
    for (const auto &[name, header] : exact) {
        SCOPED_TRACE(name);
        EXPECT_EQ(detail::contentDisposition(name), header);
    }
    std::string longest;
    for (int i = 0; i < 20; ++i) {
        longest += cyrillic; // 240 octets, as long as most file systems allow
    }
    const std::string names[] = {
        std::string(47, 'x'),
        std::string(48, 'x'),
        std::string(300, 'y'),
        longest,
        "a" + longest.substr(0, 200) + "\xF0\x9F\x93\xAE.txt",
        std::string(60, '%'),
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string header = detail::contentDisposition(name);
        for (const std::string &line : splitLines(header.substr(0, header.size() - 2))) {
            EXPECT_LE(line.size(), 78u) << line;
        }
        const auto fields = readHeader(header);
        EXPECT_EQ(fileName(fields.at("content-disposition")), name);
    }
}

TEST(Multipart, AttachmentProblems) {
    const struct {
        std::string name;
        std::string type;
        std::string problem;
    } cases[] = {
        {"report.pdf", "application/pdf", ""},
        {cyrillic + ".odt", "application/vnd.oasis.opendocument.text", ""},
        {"icon.svg", "image/svg+xml", ""},
        {"", "text/plain", "the attachment has no name"},
        {"\xFF.txt", "text/plain", "the attachment's name is not UTF-8"},
        {"a\nb", "text/plain", "the attachment \"a?b\" has a control character in its name"},
        {"a\xC2\x85", "text/plain", "the attachment \"a?\" has a control character in its name"},
        {"a\x7F", "text/plain", "the attachment \"a?\" has a control character in its name"},
        {"a", "text",
         "the content type \"text\" of the attachment \"a\" is not a type/subtype "
         "(RFC 2045 §5.1)"},
        {"a", "text/plain; charset=x",
         "the content type \"text/plain; charset=x\" of the "
         "attachment \"a\" is not a type/subtype (RFC 2045 §5.1)"},
        {"a", "text/\r\nBcc: x",
         "the content type \"text/??Bcc: x\" of the attachment \"a\" is "
         "not a type/subtype (RFC 2045 §5.1)"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(attachmentProblem(row.name, row.type), row.problem);
    }
}

// A file shorter than it was looked at is not passed off as whole; what one grew by is not sent.
TEST(Multipart, AttachmentOfAnotherLength) {
    const std::vector<AttachmentPart> parts{{"a.bin", "application/octet-stream", 100}};
    MessageFields fields{"a@example.test", "b@example.org", "Hi", date, "1@host", false, {}};
    fields.attachments = parts;
    fields.boundary = boundary;
    const std::string content = allOctets(150);
    {
        MessageWriter writer(fields, bodyFacts("x"));
        std::string text;
        std::string piece;
        for (int calls = 0; !writer.done() && calls < 16; ++calls) {
            if (writer.next(piece)) {
                text += piece;
            } else {
                writer.feed(writer.source() == 0 ? std::string_view("x") : content);
            }
        }
        ASSERT_TRUE(writer.done());
        EXPECT_EQ(decodeBase64(readMultipart(text).parts.at(1).content), content.substr(0, 100));
    }
    MessageWriter writer(fields, bodyFacts("x"));
    std::string piece;
    ASSERT_FALSE(writer.next(piece));
    writer.feed("x");
    ASSERT_FALSE(writer.next(piece));
    ASSERT_EQ(writer.source(), 1u);
    writer.feed(std::string_view(content).substr(0, 60));
    ASSERT_FALSE(writer.next(piece));
    try {
        writer.feed({});
        ADD_FAILURE() << "a file cut short was taken";
    } catch (const BodyError &error) {
        EXPECT_STREQ(error.what(), "the attachment \"a.bin\" changed while it was being sent");
    }
    EXPECT_EQ(piece.find(".\r\n", piece.size() - 3), std::string::npos);
}

TEST(Headers, Problems) {
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"X-Tag", "anything " + cyrillic}, ""},
        {{"Subject", ""}, ""},
        {{"", "v"}, "a header needs a name before its \":\""},
        {{"X Tag", "v"},
         "the header name \"X Tag\" holds a character that is not printable "
         "ASCII, or a \":\" (RFC 5322 §2.2)"},
        {{"X:Tag", "v"},
         "the header name \"X:Tag\" holds a character that is not printable "
         "ASCII, or a \":\" (RFC 5322 §2.2)"},
        {{"X-\xD0\x9F", "v"},
         "the header name \"X-\xD0\x9F\" holds a character that is not "
         "printable ASCII, or a \":\" (RFC 5322 §2.2)"},
        {{"content-type", "text/html"},
         "the Content-Type header is this program's own: it says how the message is built"},
        {{"MIME-Version", "1.0"},
         "the MIME-Version header is this program's own: it says how the message is built"},
        {{"Content-Transfer-Encoding", "8bit"},
         "the Content-Transfer-Encoding header is this "
         "program's own: it says how the message is built"},
        {{"X-Tag", "a\r\nBcc: x"}, "the X-Tag header holds a CR, LF or NUL character"},
        {{"X-Tag", std::string("a\0b", 3)}, "the X-Tag header holds a CR, LF or NUL character"},
        // An address header not in ASCII has its display names encoded, so it must be made of
        // mailboxes; in ASCII it goes as typed, a group or anything else.
        {{"To", "Пётр <p@example.net>, j@example.net"}, ""},
        {{"to", "undisclosed-recipients:;"}, ""},
        {{"Cc", "Пётр p@example.net"},
         "the Cc header is not printable ASCII, so it must be a list of mailboxes with ASCII "
         "addresses (Name <a@b.example>), each at most 254 octets, and \"Пётр p@example.net\" is "
         "not one"},
        {{"Reply-To", "Пётр <пётр@пример.рф>"},
         "the Reply-To header is not printable ASCII, so it must be a list of mailboxes with "
         "ASCII addresses (Name <a@b.example>), each at most 254 octets, and \"Пётр "
         "<пётр@пример.рф>\" is not one"},
        {{"Cc", std::string(240, 'n') + " <c@example.net>, Пётр <p@example.net>"},
         "the Cc header is not printable ASCII, so it must be a list of mailboxes with ASCII "
         "addresses (Name <a@b.example>), each at most 254 octets, and \"" +
             std::string(240, 'n') + " <c@example.net>\" is not one"},
    };
    for (const auto &[header, problem] : cases) {
        SCOPED_TRACE(header.first);
        EXPECT_EQ(headerProblem(header.first, header.second), problem);
    }
}

// Each of the user's own replaces the generated header of its name, wherever it stands and
// however it is spelt; the others follow the generated ones; a value that is not ASCII goes in
// encoded-words (RFC 2047).
TEST(Headers, InTheMessage) {
    const std::string namedCc = cyrillic + " <c@example.net>";
    const std::vector<OwnHeader> own{
        {"subject", "Mine"},  {"X-Tag", "a"}, {"X-Mailer", "Something else"},
        {"X-Note", cyrillic}, {"X-Tag", "b"}, {"Cc", namedCc}};
    MessageFields fields{"a@example.test", "b@example.org", "Hi", date, "1@host", false, {}};
    fields.headers = own;
    fields.replyTo = "r@example.org";
    EXPECT_EQ(detail::composeMessage(fields, "body"),
              "X-Mailer: Something else\r\n"
              "FROM: a@example.test\r\n"
              "TO: b@example.org\r\n"
              "Cc: =?UTF-8?B?0J/RgNC40LLQtdGC?= <c@example.net>\r\n"
              "Reply-To: r@example.org\r\n"
              "subject: Mine\r\n"
              "Date: " +
                  date +
                  "\r\n"
                  "Message-ID: <1@host>\r\n"
                  "X-Tag: a\r\n"
                  "X-Note: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n"
                  "X-Tag: b\r\n"
                  "MIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=UTF-8\r\n"
                  "Content-Transfer-Encoding: 7bit\r\n"
                  "\r\n"
                  "body\r\n"
                  "\r\n"
                  ".\r\n");
}

// Long values fold or go in encoded-words of whole characters, each line within 78; a name too
// long to leave room beside it puts every word on a line of its own.
TEST(Headers, LongValues) {
    std::string words;
    for (int i = 0; i < 40; ++i) {
        words += "word ";
    }
    std::string letters;
    for (int i = 0; i < 30; ++i) {
        letters += cyrillic;
    }
    const std::pair<std::string, std::string> cases[] = {
        {"X-Words", words},
        {"X-Letters", letters},
        {"X-" + std::string(70, 'n'), letters},
        {"X-" + std::string(70, 'n'), "short"},
    };
    for (const auto &[name, value] : cases) {
        SCOPED_TRACE(name);
        const std::string line = detail::headerLine(name, value);
        const std::vector<std::string> lines = splitLines(line.substr(0, line.size() - 2));
        std::string unfolded;
        for (std::size_t n = 0; n < lines.size(); ++n) {
            // A line of a name that holds no blank to fold at may be longer.
            if (n > 0 || lines.size() > 1 || value == letters) {
                EXPECT_LE(lines[n].size(), 78u) << lines[n];
            }
            unfolded += lines[n];
        }
        EXPECT_TRUE(unfolded.starts_with(name + ":")) << unfolded;
        if (value.find('\xD0') == std::string::npos) {
            EXPECT_EQ(unfolded, name + ": " + value);
            continue;
        }
        std::string decoded;
        for (std::size_t n = 0; n < lines.size(); ++n) {
            std::string_view word = lines[n];
            word.remove_prefix(n == 0 ? std::min(word.size(), name.size() + 2) : 1);
            if (word.empty()) {
                continue; // the name alone on its line
            }
            EXPECT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
            EXPECT_LE(word.size(), 75u) << "RFC 2047 §2";
            decoded += decodeBase64(word.substr(10, word.size() - 12));
        }
        EXPECT_EQ(decoded, value);
    }
}

// Of a message made elsewhere, its header is read up to its first empty line, for the Date and
// the Message-ID only.
TEST(Prepared, WhatTheHeaderHolds) {
    const struct {
        const char *name;
        std::string text;
        bool hasDate;
        bool hasMessageId;
    } cases[] = {
        {"Both", "From: a\r\nDate: x\r\nMessage-ID: <y>\r\n\r\nbody", true, true},
        {"AnyCaseBlankBeforeTheColon", "message-id: <y>\nDATE \t: z\n\n", true, true},
        {"DateOnlyNoBody", "Subject: s\nDate: x", true, false},
        {"OnAFoldedLine", "Subject: a\r\n Date: b\r\n\tMessage-ID: c\r\n\r\n", false, false},
        {"InTheBody", "Subject: a\r\n\r\nDate: x\r\nMessage-ID: y\r\n", false, false},
        {"NoHeader", "\r\nDate: x", false, false},
        {"BareCrEndsTheHeader", "Subject: a\r\rDate: x", false, false},
        {"LfCrEndsTheHeader", "Subject: a\n\rDate: x", false, false},
        {"CrLfIsOneLineEnd", "Subject: a\r\nDate: x\r\n", true, false},
        {"OtherNames", "X-Date: 1\nMessage-IDs: 2\nDat: 3\n", false, false},
        {"NameWithoutColon", "Date\nMessage-ID\n", false, false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        const std::string_view text = row.text;
        std::vector<std::vector<std::string_view>> splits{{text}};
        std::vector<std::string_view> octets;
        for (std::size_t i = 0; i < text.size(); ++i) {
            octets.push_back(text.substr(i, 1));
        }
        splits.push_back(octets);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            splits.push_back({text.substr(0, cut), text.substr(cut)});
        }
        for (const std::vector<std::string_view> &parts : splits) {
            PreparedHeaderScanner scanner;
            for (const std::string_view part : parts) {
                scanner.add(part);
            }
            ASSERT_EQ(scanner.header().hasDate, row.hasDate);
            ASSERT_EQ(scanner.header().hasMessageId, row.hasMessageId);
        }
        TextSource source(row.text, 3);
        const PreparedHeader header = lookAtPreparedHeader(source, row.text.size());
        EXPECT_EQ(header.hasDate, row.hasDate);
        EXPECT_EQ(header.hasMessageId, row.hasMessageId);
        EXPECT_EQ(source.given, 0u);
    }
}

// As it is: line ends made CR LF, dot-stuffed, a line end for a last line that lacks one; only
// the Date and Message-ID that it lacks go before it.
TEST(Prepared, GoesAsItIs) {
    const struct {
        const char *name;
        std::string message;
        PreparedHeader header;
        std::string wire;
    } cases[] = {
        {"LacksBoth",
         "Subject: s\n\n.dot\nend",
         {false, false},
         "Date: " + date + "\r\nMessage-ID: <1@host>\r\nSubject: s\r\n\r\n..dot\r\nend\r\n.\r\n"},
        {"HasBoth",
         "Date: x\r\nMessage-ID: <y>\r\n\r\nbody\r\n",
         {true, true},
         "Date: x\r\nMessage-ID: <y>\r\n\r\nbody\r\n.\r\n"},
        {"LacksTheMessageId",
         "Date: x\r\rbody\r\r",
         {true, false},
         "Message-ID: <1@host>\r\nDate: x\r\n\r\nbody\r\n\r\n.\r\n"},
        {"EightBit",
         "Subject: " + cyrillic + "\n\n" + cyrillic + "\n",
         {true, true},
         "Subject: " + cyrillic + "\r\n\r\n" + cyrillic + "\r\n.\r\n"},
        {"Empty", "", {true, true}, ".\r\n"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        MessageFields fields{
            "ignored@example.test", "ignored@example.org", "ignored", date, "1@host", true, {}};
        fields.prepared = row.header;
        EXPECT_EQ(detail::composeMessage(fields, row.message), row.wire);
        const BodyFacts facts = bodyFacts(row.message);
        EXPECT_EQ(MessageWriter(fields, facts).encoding(),
                  facts.nonAscii ? TransferEncoding::EightBit : TransferEncoding::SevenBit);
    }
    EXPECT_EQ(preparedMessageProblem(bodyFacts("a\r\nb")), "");
    EXPECT_NE(preparedMessageProblem(bodyFacts(std::string("a\0", 2))), "");
    EXPECT_NE(preparedMessageProblem(bodyFacts(std::string(999, 'x'))), "");
}

// A file that ends before the length it was looked at.
struct ShortSource : TextSource {
    using TextSource::TextSource;
    BodyFacts facts() override {
        BodyFacts facts = TextSource::facts();
        facts.size += 10;
        return facts;
    }
};

// The exchange takes the attachments, the headers and a message made elsewhere from the
// controls, and the server gets the text the writer composes.
struct Rig {
    Rig() {
        controls.fields = {{Field::Server, "mx.example.test"},
                           {Field::From, "alice@example.test"},
                           {Field::To, "bob@example.org"},
                           {Field::Subject, "Files"},
                           {Field::Data, "see the files"}};
    }
    void reply(const std::string &data) {
        socket.queue(data);
        form.wsk1_DataArrival(static_cast<long>(data.size()));
    }
    // Up to the reply to DATA, after an EHLO reply with these lines.
    void upToMessage(const std::string &ehlo = "250 mx.example.test\r\n") {
        form.cmdSend_Click();
        form.wsk1_Connect();
        for (const std::string &text : {std::string("220 mx\r\n"), ehlo, std::string("250 Ok\r\n"),
                                        std::string("250 Ok\r\n"), std::string("354 Go\r\n")}) {
            if (!form.running()) {
                return;
            }
            reply(text);
        }
    }
    std::string messageText() const {
        std::string text;
        for (std::size_t n = 4; n < socket.sent.size(); ++n) {
            text += socket.sent[n];
        }
        return text.substr(0, text.rfind("\r\n.\r\n") + 5);
    }
    std::shared_ptr<TextSource> attach(const std::string &name, std::string content,
                                       std::size_t partSize = 64 * 1024) {
        auto source = std::make_shared<TextSource>(std::move(content), partSize);
        controls.attached.push_back({name, "application/octet-stream", source});
        return source;
    }

    FakeControls controls;
    FakeSocket socket;
    FixedEnvironment environment;
    Form1 form{controls, socket, environment};
};

TEST(OutgoingMessage, SendsTheAttachments) {
    Rig rig;
    rig.attach("a.bin", allOctets(1000), 7);
    rig.attach(cyrillic + ".txt", cyrillic);
    rig.controls.ownHeaders = {{"X-Tag", "t"}};
    rig.controls.fields[Field::ReplyTo] = "r@example.org";
    rig.upToMessage();
    const std::string name = cyrillic + ".txt";
    const std::vector<AttachmentPart> parts{{"a.bin", "application/octet-stream", 1000},
                                            {name, "application/octet-stream", 12}};
    const std::vector<OwnHeader> own{{"X-Tag", "t"}};
    const std::string sent = localDate(rig.environment.moment);
    const std::string messageId = rig.environment.id + "@client.example.test";
    MessageFields fields{
        "alice@example.test", "bob@example.org", "Files", sent, messageId, false, {}};
    fields.replyTo = "r@example.org";
    fields.headers = own;
    fields.attachments = parts;
    fields.boundary = boundary;
    const std::string content = allOctets(1000);
    const std::vector<std::string_view> files{content, cyrillic};
    EXPECT_EQ(rig.messageText(), detail::composeMessage(fields, "see the files", files));
    rig.reply("250 Queued\r\n");
    rig.reply("221 Bye\r\n");
    EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::Complete});
}

TEST(OutgoingMessage, RefusesWhatCannotGo) {
    const struct {
        const char *name;
        std::string ehlo;
        std::function<void(Rig &)> setUp;
        Outcome outcome;
        std::string end;
    } cases[] = {
        {"FileShorterThanLookedAt", "250 mx\r\n",
         [](Rig &rig) {
             rig.controls.attached.push_back(
                 {"a.bin", "application/octet-stream", std::make_shared<ShortSource>("abc")});
         },
         Outcome::BodyUnreadable,
         "Sending Failed! (the attachment \"a.bin\" changed while it was being sent)"},
        {"FileUnreadable", "250 mx\r\n",
         [](Rig &rig) { rig.attach("a.bin", "x")->readError = "cannot read a.bin: I/O error"; },
         Outcome::BodyUnreadable, "Sending Failed! (cannot read a.bin: I/O error)"},
        {"BadHeader", "250 mx\r\n",
         [](Rig &rig) {
             rig.controls.ownHeaders = {{"X-Tag", "a\nb"}};
         },
         Outcome::FieldRefused,
         "Sending Failed! (the X-Tag header holds a CR, LF or NUL character)"},
        {"BadFileName", "250 mx\r\n", [](Rig &rig) { rig.attach("", "x"); }, Outcome::FieldRefused,
         "Sending Failed! (the attachment has no name)"},
        {"BadReplyTo", "250 mx\r\n",
         [](Rig &rig) { rig.controls.fields[Field::ReplyTo] = "nobody"; }, Outcome::FieldRefused,
         "Sending Failed! (the Reply-To address has no \"@\" after its local part (RFC 5321 "
         "§4.1.2))"},
        // The base64 of 90 octets is 122 octets with its line end, and the body 2 more.
        {"OverTheServersSize", "250-mx\r\n250 SIZE 100\r\n",
         [](Rig &rig) {
             rig.controls.fields[Field::Data] = "Hi";
             rig.attach("a.bin", std::string(90, 'a'));
         },
         Outcome::PermanentFailure,
         "QUIT\r\nSending Failed! (the body and its attachments are larger than the server takes "
         "(124 octets, SIZE 100))"},
        {"PreparedEightBitWithout8BitMime", "250 mx\r\n",
         [](Rig &rig) {
             rig.controls.wholeMessage = true;
             rig.controls.fields[Field::Data] = "Subject: " + cyrillic + "\n\nbody";
         },
         Outcome::PermanentFailure,
         "QUIT\r\nSending Failed! (the message holds 8-bit text, and the server does not take "
         "8BITMIME)"},
        {"PreparedWithANul", "250 mx\r\n",
         [](Rig &rig) {
             rig.controls.wholeMessage = true;
             rig.controls.fields[Field::Data] = std::string("Subject: a\n\nb\0", 14);
         },
         Outcome::FieldRefused,
         "QUIT\r\nSending Failed! (the message holds a NUL character, which a message cannot "
         "carry as it is (RFC 5322 §3.5))"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        Rig rig;
        row.setUp(rig);
        rig.upToMessage(row.ehlo);
        EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{row.outcome});
        EXPECT_TRUE(rig.controls.log.ends_with(row.end)) << rig.controls.log;
        for (const std::string &sent : rig.socket.sent) {
            EXPECT_FALSE(sent.ends_with("\r\n.\r\n")) << "the end-of-data line went out";
        }
    }
}

TEST(OutgoingMessage, SendsAPreparedMessageAsItIs) {
    for (const bool eightBit : {false, true}) {
        SCOPED_TRACE(eightBit ? "8bit" : "7bit");
        Rig rig;
        rig.controls.wholeMessage = true;
        rig.attach("ignored", "a file goes with no message made elsewhere");
        rig.controls.ownHeaders = {{"X-Ignored", "yes"}};
        const std::string message =
            "From: someone@example.test\nSubject: " + (eightBit ? cyrillic : "s") + "\n\n.hi\n";
        rig.controls.fields[Field::Data] = message;
        rig.upToMessage("250-mx\r\n250 8BITMIME\r\n");
        EXPECT_EQ(rig.socket.sent[1], std::string("MAIL FROM: <alice@example.test>") +
                                          (eightBit ? " BODY=8BITMIME" : "") + "\r\n");
        EXPECT_EQ(rig.messageText(), "Date: " + localDate(rig.environment.moment) +
                                         "\r\nMessage-ID: <" + rig.environment.id +
                                         "@client.example.test>\r\n" + detail::dotStuff(message) +
                                         ".\r\n");
    }
}

} // namespace
} // namespace exchange
