// The window through the environment's proxy, as curl reads ALL_PROXY: the message goes
// through the tests' HTTP CONNECT proxy, which logs in and connects from 127.0.0.8, so the
// server's record of the message shows that it came that way. A proxy that cannot be used
// stops the exchange before it connects.

#include "form1.h"
#include "window_testing.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

using window::testing::control;
using window::testing::logText;
using window::testing::sourceDir;
using window::testing::startPeer;
using window::testing::stopPeer;

const QString proxyUser = QStringLiteral("carol");
// The ":" and "@" would be read as separators inside a URL, so the URLs below take proxyLogin,
// while the proxy's own command line gets this plain form.
const QString proxyPassword = QStringLiteral("Heron:proxy@4417");
// The same, percent-encoded as a URL holds it.
const QString proxyLogin = QStringLiteral("carol:Heron%3Aproxy%404417");

// The wait also covers an exchange that ends within the click: Send is then enabled already and
// the first check passes. False means that Send was still disabled after 30 seconds.
bool clickSendAndWait(QWidget *form) {
    auto *cmdSend = control<QPushButton>(form, "cmdSend");
    QTest::mouseClick(cmdSend, Qt::LeftButton);
    return QTest::qWaitFor([&] { return cmdSend->isEnabled(); }, 30000);
}

} // namespace

class Form1ProxyTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sendsThroughTheEnvironmentsProxy();
    void unusableProxyStopsBeforeConnecting();

private:
    QTemporaryDir dir;
    QProcess server;
    QProcess proxy;
    int serverPort = 0;
    int proxyPort = 0;
};

void Form1ProxyTest::initTestCase() {
    QVERIFY(dir.isValid());
    // A port of 0 means that the peer did not start. Both peers write into the same directory, so
    // their port files need different names.
    serverPort = startPeer(
        server, {sourceDir + "/testing/smtp_server.py", "--save-dir", dir.filePath("mail")},
        dir.filePath("server.port"));
    QVERIFY(serverPort != 0);
    proxyPort =
        startPeer(proxy,
                  {sourceDir + "/testing/connect_proxy.py", "--bind", "127.0.0.8", "--user",
                   proxyUser, "--password", proxyPassword, "--log", dir.filePath("proxy.log")},
                  dir.filePath("proxy.port"));
    QVERIFY(proxyPort != 0);
}

void Form1ProxyTest::cleanupTestCase() {
    // The variables belong to the whole process and outlast the slot that set them.
    qunsetenv("ALL_PROXY");
    qunsetenv("all_proxy");
    stopPeer(proxy);
    stopPeer(server);
}

void Form1ProxyTest::sendsThroughTheEnvironmentsProxy() {
    // An empty all_proxy counts as unset, as it does for curl.
    qputenv("all_proxy", "");
    // arg() fills the lowest-numbered marker. Once the login is in, its %3A and %40 count as
    // markers 3 and 40, so the port still lands on %2; an escape such as %2F in the login would be
    // replaced too.
    qputenv("ALL_PROXY",
            QStringLiteral("http://%1@127.0.0.1:%2").arg(proxyLogin).arg(proxyPort).toLatin1());
    window::Form1 form;
    form.show();
    control<QLineEdit>(&form, "txtServer")->setText(QStringLiteral("localhost:%1").arg(serverPort));
    QVERIFY(clickSendAndWait(&form));
    const QString log = logText(&form);
    QVERIFY2(log.startsWith(QStringLiteral("Connecting to localhost:%1 via 127.0.0.1:%2... OK!\n")
                                .arg(serverPort)
                                .arg(proxyPort)),
             qPrintable(log));
    QVERIFY2(log.endsWith("Sending Complete!"), qPrintable(log));
    // The plain and the percent-encoded password both begin with this word, so one search covers
    // both.
    QVERIFY2(!log.contains("Heron"), qPrintable(log));

    // The name 1.json holds because this is the first message the server saves in this run.
    QTRY_VERIFY(QFile::exists(dir.filePath("mail/1.json")));
    QFile record(dir.filePath("mail/1.json"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(record.readAll()).object().value("peer").toString(),
             QStringLiteral("127.0.0.8"));
    QFile proxyLog(dir.filePath("proxy.log"));
    QVERIFY(proxyLog.open(QIODevice::ReadOnly));
    QVERIFY(proxyLog.readAll().contains("* login ok"));
}

void Form1ProxyTest::unusableProxyStopsBeforeConnecting() {
    qunsetenv("all_proxy");
    // The login and port are those of the running proxy, so the scheme alone can be the reason for
    // the failure.
    qputenv("ALL_PROXY",
            QStringLiteral("ftp://%1@127.0.0.1:%2").arg(proxyLogin).arg(proxyPort).toLatin1());
    const int saved = int(QDir(dir.filePath("mail")).entryList({"*.json"}).size());
    window::Form1 form;
    form.show();
    control<QLineEdit>(&form, "txtServer")->setText(QStringLiteral("localhost:%1").arg(serverPort));
    QVERIFY(clickSendAndWait(&form));
    // The whole log is compared, which also rules out a "Connecting to" line.
    QCOMPARE(logText(&form), QStringLiteral("Failed! (ALL_PROXY names an unknown scheme \"ftp\" "
                                            "(socks5, socks5h or http))"));
    // A message that must not come cannot be waited for; the pause gives a stray one time to be
    // saved before the count.
    QTest::qWait(200);
    QCOMPARE(int(QDir(dir.filePath("mail")).entryList({"*.json"}).size()), saved);
}

QTEST_MAIN(Form1ProxyTest)
#include "form1_proxy_test.moc"
