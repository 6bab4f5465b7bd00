#include "file_source.h"

#include <QFileInfo>

namespace window {

namespace {

// Parts small enough for the writer's work on each to stay in the processor's cache.
constexpr qint64 partSize = 64 * 1024;

} // namespace

FileSource::FileSource(const QString &path)
    : file_(path) {
    // Opening a named pipe waits for something to write to it, which would hang the window,
    // and a device has no length to announce: only a regular file goes.
    if (const QFileInfo info(path); info.exists() && !info.isFile()) {
        problem_ = QStringLiteral("not a regular file");
        return;
    }
    if (file_.open(QIODevice::ReadOnly) && file_.isSequential()) {
        file_.close();
        problem_ = QStringLiteral("not a regular file");
    }
}

exchange::BodyFacts FileSource::facts() {
    exchange::BodyFacts facts;
    facts.size = static_cast<std::uint64_t>(std::max<qint64>(0, file_.size()));
    return facts;
}

void FileSource::rewind() {
    file_.seek(0);
}

std::string_view FileSource::next() {
    part_.resize(partSize);
    const qint64 count = file_.read(part_.data(), partSize);
    if (count < 0) {
        throw exchange::BodyError("cannot read " + file_.fileName().toStdString() + ": " +
                                  file_.errorString().toStdString());
    }
    return {part_.constData(), static_cast<std::size_t>(count)};
}

} // namespace window
