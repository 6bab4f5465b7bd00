// Sends messages through the window as a user would, several times, and prints the time from
// each click on Send to "Sending Complete!" in milliseconds, one click a line: each run sends
// one message with each body in turn, so that whatever else the machine does weighs on all
// bodies alike. Run by bench/window.sh on the offscreen platform.
// Usage: quillmast-window-bench HOST:PORT RUNS BODY_FILE...

#include "form1.h"
#include "standard_descriptors.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <cstdio>

namespace {

// Ends the event loop the moment the button is enabled again, which the exchange does right
// after it logs how the exchange ended.
class EnabledWatcher : public QObject {
public:
    EnabledWatcher(QPushButton *button, QEventLoop *loop)
        : button_(button)
        , loop_(loop) {
        button_->installEventFilter(this);
    }

    qint64 enabledAfterMs = -1;
    QElapsedTimer clock;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == button_ && event->type() == QEvent::EnabledChange && button_->isEnabled() &&
            enabledAfterMs < 0) {
            enabledAfterMs = clock.elapsed();
            loop_->quit();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPushButton *button_;
    QEventLoop *loop_;
};

} // namespace

int main(int argc, char *argv[]) {
    if (!process::openStandardDescriptors())
        return 71;
    QApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST:PORT RUNS BODY_FILE...\n", argv[0]);
        return 64;
    }
    const int runs = QByteArray(argv[2]).toInt();
    QStringList bodies;
    for (int i = 3; i < argc; ++i) {
        QFile bodyFile(QString::fromLocal8Bit(argv[i]));
        if (!bodyFile.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 66;
        }
        bodies.append(QString::fromUtf8(bodyFile.readAll()));
    }

    window::Form1 form;
    form.show();
    form.findChild<QLineEdit *>(QStringLiteral("txtServer"))
        ->setText(QString::fromLocal8Bit(argv[1]));
    auto *txtData = form.findChild<QPlainTextEdit *>(QStringLiteral("txtData"));
    auto *cmdSend = form.findChild<QPushButton *>(QStringLiteral("cmdSend"));
    auto *txtLog = form.findChild<QPlainTextEdit *>(QStringLiteral("txtLog"));

    for (int click = 0; click < runs * bodies.size(); ++click) {
        // Typed anew for each click, so that nothing the window took from the box for an
        // earlier one is used again.
        txtData->setPlainText(bodies[click % bodies.size()]);
        QCoreApplication::processEvents();
        QEventLoop loop;
        EnabledWatcher watcher(cmdSend, &loop);
        // Nothing in a benchmark may hang for ever.
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        watcher.clock.start();
        QTest::mouseClick(cmdSend, Qt::LeftButton);
        if (cmdSend->isEnabled()) {
            std::fprintf(stderr, "the click started no exchange: %s\n",
                         qPrintable(txtLog->toPlainText()));
            return 1;
        }
        loop.exec();
        const QString last = txtLog->document()->lastBlock().text();
        if (watcher.enabledAfterMs < 0 || !last.endsWith(QLatin1String("Sending Complete!"))) {
            std::fprintf(stderr, "the exchange did not complete: %s\n", qPrintable(last));
            return 1;
        }
        std::printf("%lld\n", static_cast<long long>(watcher.enabledAfterMs));
        std::fflush(stdout);
    }
    return 0;
}
