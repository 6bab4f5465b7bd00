// The window logging in: a submission:// server text with a user part asks for the password
// in a masked dialog when Send is clicked, and the message goes over STARTTLS after the
// login. The server is the tests' own on aiosmtpd; its certificate's CA comes in through
// SSL_CERT_FILE, as a user's own would.

#include "form1.h"
#include "window_testing.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>

using namespace std::chrono_literals;

namespace {

using window::testing::control;
using window::testing::python;
using window::testing::sourceDir;
using window::testing::startPeer;
using window::testing::stopPeer;

const QString password = QStringLiteral("c0rrect-h0rse");

// Answers each password dialog that opens with `answer`, or cancels it when there is none,
// and counts them.
class DialogAnswerer : public QObject {
public:
    explicit DialogAnswerer(std::optional<QString> answer)
        : answer_(std::move(answer)) {
        connect(&poll_, &QTimer::timeout, this, &DialogAnswerer::look);
        poll_.start(20ms);
    }
    int dialogs = 0;
    bool masked = true;

private:
    void look() {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) {
            return;
        }
        ++dialogs;
        masked = masked && dialog->textEchoMode() == QLineEdit::Password;
        if (answer_) {
            dialog->setTextValue(*answer_);
            dialog->accept();
        } else {
            dialog->reject();
        }
    }

    std::optional<QString> answer_;
    QTimer poll_;
};

bool clickSendAndWait(QWidget *form) {
    auto *cmdSend = control<QPushButton>(form, "cmdSend");
    QTimer::singleShot(0, cmdSend, [cmdSend] { QTest::mouseClick(cmdSend, Qt::LeftButton); });
    // The click itself runs the dialog's loop; Send comes back once the exchange has ended.
    QTest::qWait(50);
    return QTest::qWaitFor([&] { return cmdSend->isEnabled(); }, 30000);
}

} // namespace

class Form1LoginTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void asksForThePasswordAndLogsIn();
    void cancelSendsNothing();

private:
    QTemporaryDir dir;
    QProcess server;
    QString serverText;
};

void Form1LoginTest::initTestCase() {
    QVERIFY(dir.isValid());
    QProcess kit;
    kit.start(python, {sourceDir + "/testing/certificate_kit.py", dir.filePath("kit")});
    QVERIFY(kit.waitForFinished(60000) && kit.exitCode() == 0);
    qputenv("SSL_CERT_FILE", dir.filePath("kit/ca.pem").toLocal8Bit());

    const quint16 port = startPeer(
        server,
        {sourceDir + "/testing/submission_server.py", "--tls", "starttls-required", "--cert",
         dir.filePath("kit/server.pem"), "--key", dir.filePath("kit/server.key"), "--user", "alice",
         "--password", password, "--auth-required", "--save-dir", dir.filePath("mail")},
        dir.filePath("port"));
    QVERIFY(port != 0);
    serverText = "submission://alice@localhost:" + QString::number(port);
}

void Form1LoginTest::cleanupTestCase() {
    stopPeer(server);
}

void Form1LoginTest::asksForThePasswordAndLogsIn() {
    window::Form1 form;
    form.show();
    control<QLineEdit>(&form, "txtServer")->setText(serverText);
    DialogAnswerer answerer(password);
    for (int message = 1; message <= 2; ++message) {
        QVERIFY(clickSendAndWait(&form));
        const QString log = control<QPlainTextEdit>(&form, "txtLog")->toPlainText();
        QVERIFY2(log.endsWith("Sending Complete!"), qPrintable(log));
        QVERIFY2(log.contains("\nSTARTTLS\n>220 "), qPrintable(log));
        QVERIFY2(log.contains(", certificate verified\nEHLO "), qPrintable(log));
        QVERIFY2(log.contains("\nAUTH SCRAM-SHA-256 ********\n"), qPrintable(log));
        QVERIFY2(!log.contains(password), qPrintable(log));
        QTRY_VERIFY(QFile::exists(dir.filePath("mail/%1.json").arg(message)));
    }
    // Asked once: the window keeps it while the server text names the same user and host.
    QCOMPARE(answerer.dialogs, 1);
    QVERIFY(answerer.masked);
}

void Form1LoginTest::cancelSendsNothing() {
    window::Form1 form;
    form.show();
    control<QLineEdit>(&form, "txtServer")->setText(serverText);
    DialogAnswerer answerer(std::nullopt);
    const int saved = int(QDir(dir.filePath("mail")).entryList({"*.json"}).size());
    QVERIFY(clickSendAndWait(&form));
    QCOMPARE(answerer.dialogs, 1);
    QCOMPARE(control<QPlainTextEdit>(&form, "txtLog")->toPlainText(),
             QStringLiteral("Failed! (no password given)"));
    QCOMPARE(int(QDir(dir.filePath("mail")).entryList({"*.json"}).size()), saved);
}

QTEST_MAIN(Form1LoginTest)
#include "form1_login_test.moc"
