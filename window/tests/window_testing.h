#pragma once

// What the window's tests share: the source folder, the test peers and the Python that runs
// them, and the window's controls found by name.

#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <QtGlobal>

namespace window::testing {

inline const QString sourceDir = QStringLiteral(QUILLMAST_SOURCE_DIR);
// Debian's, with the test peers' modules (aiosmtpd, cryptography).
inline const QString python = QStringLiteral("/usr/bin/python3");

/// Starts a test peer, a script and its arguments, and returns the port it writes to
/// `portFile`; 0 when it does not start. The peer ends by itself after ten minutes, should the
/// test not stop it.
inline quint16 startPeer(QProcess &process, const QStringList &arguments, const QString &portFile) {
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(python, QStringList(arguments)
                              << QStringLiteral("--port-file") << portFile
                              << QStringLiteral("--lifetime") << QStringLiteral("600"));
    if (!process.waitForStarted(10000) ||
        !QTest::qWaitFor([&] { return QFile(portFile).size() > 0; }, 20000)) {
        return 0;
    }
    QFile file(portFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toUShort() : 0;
}

inline void stopPeer(QProcess &process) {
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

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
