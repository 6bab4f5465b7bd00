// Quillmast's start: the window, shown, and the event loop until the window is closed.

#include "form1.h"
#include "standard_descriptors.h"

#include <QApplication>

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

    window::Form1 form;
    form.show();
    return QApplication::exec();
}
