// Quillmast's start: the window, shown, and the event loop until the window is closed.

#include "form1.h"
#include "standard_descriptors.h"

#include <QApplication>
#include <QCommandLineParser>

#include <sysexits.h>

int main(int argc, char *argv[]) {
    // Before anything opens a file or a socket, which would otherwise take a closed one's place.
    if (!process::openStandardDescriptors()) {
        return EX_OSERR;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmast"));
    QApplication::setApplicationVersion(QStringLiteral("1.00"));
    // Lets a Wayland compositor match the window with quillmast.desktop and its icon.
    QApplication::setDesktopFileName(QStringLiteral("quillmast"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Sends one plain-text e-mail and shows the SMTP dialogue."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption server(QStringLiteral("server"),
                                    QStringLiteral("Start with TEXT in the server box."),
                                    QStringLiteral("TEXT"));
    parser.addOption(server);
    parser.process(app);

    window::Form1 form;
    if (parser.isSet(server)) {
        form.setServerText(parser.value(server));
    }
    form.show();
    return QApplication::exec();
}
