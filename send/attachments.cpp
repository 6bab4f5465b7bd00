#include "attachments.h"

#include "exchange/message.h"
#include "file_body.h"
#include "text_part.h"
#include "uuencode.h"

#include <QByteArray>
#include <QFile>
#include <QMimeDatabase>

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {

namespace {

struct Opened {
    std::unique_ptr<FileBody> file;
    bool regular = false;
};

// A regular file is read as the message goes out; a stream, which can be read only once, is
// copied first, as a body from one is.
Opened openMeasured(const std::string &path, std::uint64_t maxSize) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw FileRefused("cannot open " + path + ": " + std::strerror(errno), EX_NOINPUT);
    }
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(descriptor);
        throw FileRefused("cannot attach " + path + ": " + std::strerror(EISDIR), EX_NOINPUT);
    }
    const bool regular = S_ISREG(status.st_mode);
    try {
        return {regular ? FileBody::measure(descriptor, path)
                        : FileBody::spool(descriptor, path, maxSize),
                regular};
    } catch (const BodyTooLarge &error) {
        throw FileRefused(error.what(), EX_DATAERR);
    } catch (const InputUnreadable &error) {
        throw FileRefused(error.what(), EX_NOINPUT);
    } catch (const exchange::BodyError &error) {
        throw FileRefused(error.what(), EX_IOERR);
    }
}

std::string lastPart(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::vector<exchange::Attachment> openAttachments(const std::vector<std::string> &paths,
                                                  std::uint64_t maxSize) {
    std::vector<exchange::Attachment> attachments;
    const QMimeDatabase types;
    for (const std::string &path : paths) {
        Opened opened = openMeasured(path, maxSize);
        const QString name = QFile::decodeName(QByteArray::fromStdString(path));
        // A stream is named, not looked into: its octets went into the copy.
        const QMimeType type = opened.regular
                                   ? types.mimeTypeForFile(name)
                                   : types.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
        exchange::Attachment attachment{lastPart(path), type.name().toStdString(),
                                        std::move(opened.file)};
        if (std::string problem =
                exchange::attachmentProblem(attachment.name, attachment.contentType);
            !problem.empty()) {
            throw FileRefused(problem, EX_DATAERR);
        }
        attachments.push_back(std::move(attachment));
    }
    return attachments;
}

std::unique_ptr<exchange::BodySource> withUuBlocks(std::unique_ptr<exchange::BodySource> body,
                                                   const std::vector<std::string> &paths,
                                                   std::uint64_t maxSize) {
    if (paths.empty()) {
        return body;
    }
    std::vector<std::unique_ptr<exchange::BodySource>> blocks;
    for (const std::string &path : paths) {
        try {
            // The name first: a path that gives none is refused before the file is touched.
            UUEncode::fileName(path);
        } catch (const UUEncode::NameError &error) {
            throw FileRefused(error.what(), EX_DATAERR);
        }
        blocks.push_back(std::make_unique<UuBlock>(openMeasured(path, maxSize).file, path));
    }
    return std::make_unique<TextWithBlocks>(std::move(body), std::move(blocks));
}

} // namespace cli
