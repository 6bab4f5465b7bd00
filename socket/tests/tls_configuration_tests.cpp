/*
 * Checks which CA certificates net::tlsConfiguration ends up trusting, with a CA generated for the
 * run. initTestCase goes first: a Python script writes the CA into a temporary directory, and the
 * system's certificates are loaded for comparison. The tests then look for both in the
 * configuration returned.
 */
#include "socket/tls_configuration.h"

#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

// Which certificates a connection trusts: a CA file given replaces the system's, and the bundle
// of SSL_CERT_FILE is trusted besides them.
class TlsConfigurationTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        QProcess kit;
        kit.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(QUILLMAST_SOURCE_DIR "/testing/certificate_kit.py"),
                   dir.filePath(QStringLiteral("kit"))});
        // False if the script did not start or took over a minute; the exit code means something
        // only after this.
        QVERIFY(kit.waitForFinished(60000));
        QCOMPARE(kit.exitCode(), 0);
        caFile = dir.filePath(QStringLiteral("kit/ca.pem"));
        const QList<QSslCertificate> ca = QSslCertificate::fromPath(caFile);
        QCOMPARE(ca.size(), 1);
        testCa = ca.front();
        system = QSslConfiguration::systemCaCertificates();
        QVERIFY2(!system.isEmpty(), "this machine has no system certificates to compare with");
    }

    void bundleIsTrustedBesidesTheSystems() {
        // The variable belongs to the whole process, so it is set for this one call and removed
        // before any check can leave the test.
        qputenv("SSL_CERT_FILE", caFile.toLocal8Bit());
        const QList<QSslCertificate> trusted = net::tlsConfiguration({}).caCertificates();
        qunsetenv("SSL_CERT_FILE");
        QVERIFY(trusted.contains(testCa));
        for (const QSslCertificate &one : system) {
            QVERIFY2(trusted.contains(one), qPrintable(one.subjectDisplayName()));
        }
    }

    void caFileReplacesTheSystems() {
        net::TlsOptions options;
        options.caFile = caFile.toStdString();
        // Equality, not contains: no system certificate may remain.
        QCOMPARE(net::tlsConfiguration(options).caCertificates(), QList<QSslCertificate>{testCa});
    }

private:
    QTemporaryDir dir;
    QString caFile;
    QSslCertificate testCa;
    QList<QSslCertificate> system;
};

QTEST_GUILESS_MAIN(TlsConfigurationTest)
#include "tls_configuration_tests.moc"
