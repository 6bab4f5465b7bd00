#pragma once

// A file dropped on the window as the exchange reads it: open from the drop until it is
// removed, so that it goes with every Send; its length is taken anew at each Send, and its
// octets are read as the message goes out.

#include "exchange/ports.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <string_view>

namespace window {

class FileSource final : public exchange::BodySource {
public:
    /// Opens the file, a regular one only; isOpen() says whether that went, errorString() why
    /// not.
    explicit FileSource(const QString &path);

    bool isOpen() const { return file_.isOpen(); }
    QString errorString() const { return problem_.isEmpty() ? file_.errorString() : problem_; }

    exchange::BodyFacts facts() override;
    void rewind() override;
    /// Raises BodyError when the file cannot be read.
    std::string_view next() override;

private:
    QFile file_;
    // Why a file that opened is not taken; empty when it is.
    QString problem_;
    QByteArray part_;
};

} // namespace window
