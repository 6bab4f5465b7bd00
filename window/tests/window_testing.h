#pragma once

// What the window's tests share: the source folder and the Python that runs the test peers,
// and the window's controls found by name.

#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

#include <QtGlobal>

namespace window::testing {

inline const QString sourceDir = QStringLiteral(QUILLMAST_SOURCE_DIR);
// Debian's, with the test peers' modules (aiosmtpd, cryptography).
inline const QString python = QStringLiteral("/usr/bin/python3");

/// The window's control of that name; the test stops when there is none.
template <typename Control>
Control *control(QWidget *form, const char *name) {
    auto *found = form->findChild<Control *>(QString::fromLatin1(name));
    if (!found) {
        qFatal("no control %s", name);
    }
    return found;
}

inline QString logText(QWidget *form) {
    return control<QPlainTextEdit>(form, "txtLog")->toPlainText();
}

} // namespace window::testing
