// veltra-bridge as a program: its command line, its token file, and how it
// ends on a signal.

#include "guardedtest.h"
#include "mqttprobe.h"
#include "unitsimulator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

namespace {

const QString kProgram = QStringLiteral(VELTRA_BRIDGE_PATH);

QString writeSecret(const QTemporaryDir &dir, const QString &name, const QByteArray &content, mode_t mode)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
    return path;
}

// Waits until the bridge says it listens; its standard error so far.
bool waitListening(QProcess &process, QByteArray &log)
{
    return QTest::qWaitFor([&] {
        log += process.readAllStandardError();
        return log.contains("HTTP listening on") || process.state() == QProcess::NotRunning;
    }, 5000) && log.contains("HTTP listening on");
}

} // namespace

class tst_BridgeProgram : public QObject
{
    Q_OBJECT

private slots:
    void helpListsEveryOption();
    void badCommandLines_data();
    void badCommandLines();
    void tokenFile_data();
    void tokenFile();
    void stopSignals_data();
    void stopSignals();
};

void tst_BridgeProgram::helpListsEveryOption()
{
    for (const QString &help : {QStringLiteral("--help"), QStringLiteral("-h")}) {
        QProcess process;
        process.start(kProgram, {help});
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitCode(), 0);
        const QByteArray text = process.readAllStandardOutput();
        for (const char *option : {"--host", "--port", "--timeout", "--interval", "--events-port", "--http", "--token-file",
                                   "--mqtt ", "--mqtt-user", "--mqtt-password-file", "--mqtt-tls-ca", "--id",
                                   "--ha-discovery ", "--ha-discovery-remove", "--mqtt-commands", "--event-read-gap",
                                   "--reconnect-max", "--mqtt-pulse-ms", "--help"})
            QVERIFY2(text.contains(option), option);
    }
}

void tst_BridgeProgram::badCommandLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    const QString host = QStringLiteral("--host");
    const QString local = QStringLiteral("127.0.0.1");
    QTest::newRow("no host") << QStringList{};
    QTest::newRow("unknown option") << QStringList{host, local, QStringLiteral("--bogus")};
    QTest::newRow("missing value") << QStringList{host, local, QStringLiteral("--interval")};
    QTest::newRow("interval 49") << QStringList{host, local, QStringLiteral("--interval"), QStringLiteral("49")};
    QTest::newRow("port 0") << QStringList{host, local, QStringLiteral("--port"), QStringLiteral("0")};
    QTest::newRow("timeout x") << QStringList{host, local, QStringLiteral("--timeout"), QStringLiteral("x")};
    QTest::newRow("events port 70000") << QStringList{host, local, QStringLiteral("--events-port"), QStringLiteral("70000")};
    QTest::newRow("http without port") << QStringList{host, local, QStringLiteral("--http"), QStringLiteral("127.0.0.1")};
    QTest::newRow("http not an address") << QStringList{host, local, QStringLiteral("--http"), QStringLiteral("localhost:9740")};
    QTest::newRow("http [::1 unclosed") << QStringList{host, local, QStringLiteral("--http"), QStringLiteral("[::1:9740")};
    QTest::newRow("mqtt port 0") << QStringList{host, local, QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:0")};
    QTest::newRow("mqtt commands without a broker") << QStringList{host, local, QStringLiteral("--mqtt-commands")};
    QTest::newRow("mqtt user alone") << QStringList{host, local, QStringLiteral("--mqtt-user"), QStringLiteral("u")};
    QTest::newRow("password without user")
        << QStringList{host, local, QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:1883"),
                       QStringLiteral("--mqtt-password-file"), QStringLiteral("/nonexistent")};
    QTest::newRow("id with a slash") << QStringList{host, local, QStringLiteral("--id"), QStringLiteral("a/b")};
    QTest::newRow("id with a wildcard") << QStringList{host, local, QStringLiteral("--id"), QStringLiteral("a+")};
    QTest::newRow("event read gap 0") << QStringList{host, local, QStringLiteral("--event-read-gap"), QStringLiteral("0")};
    QTest::newRow("reconnect max 99") << QStringList{host, local, QStringLiteral("--reconnect-max"), QStringLiteral("99")};
    QTest::newRow("mqtt pulse 49") << QStringList{host, local, QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:1883"),
                                                  QStringLiteral("--mqtt-pulse-ms"), QStringLiteral("49")};
    QTest::newRow("mqtt pulse without mqtt") << QStringList{host, local, QStringLiteral("--mqtt-pulse-ms"), QStringLiteral("500")};
    QTest::newRow("positional") << QStringList{host, local, QStringLiteral("status")};
}

void tst_BridgeProgram::badCommandLines()
{
    QFETCH(QStringList, arguments);
    QProcess process;
    process.start(kProgram, arguments);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    const QByteArray error = process.readAllStandardError();
    QCOMPARE(error.count('\n'), 1);
    QVERIFY2(error.startsWith("veltra-bridge: "), error.constData());
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

void tst_BridgeProgram::tokenFile_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("starts");
    QTest::newRow("owner only") << 0600 << QByteArray("s3cret-token\n") << true;
    QTest::newRow("owner read only") << 0400 << QByteArray("s3cret-token") << true;
    QTest::newRow("group readable") << 0640 << QByteArray("s3cret-token\n") << false;
    QTest::newRow("others readable") << 0604 << QByteArray("s3cret-token\n") << false;
    QTest::newRow("empty") << 0600 << QByteArray("\n") << false;
}

void tst_BridgeProgram::tokenFile()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, content);
    QFETCH(bool, starts);
    QTemporaryDir dir;
    const QString token = writeSecret(dir, QStringLiteral("token"), content, mode_t(mode));
    QProcess process;
    process.start(kProgram, {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--http"),
                             QStringLiteral("127.0.0.1:0"), QStringLiteral("--token-file"), token});
    QByteArray log;
    if (starts) {
        QVERIFY2(waitListening(process, log), log.constData());
        process.terminate();
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitCode(), 0);
    } else {
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitCode(), 2);
        log = process.readAllStandardError();
        QCOMPARE(log.count('\n'), 1);
        QVERIFY2(log.contains(QFile::encodeName(token)), log.constData());
    }
    log += process.readAllStandardError();
    QVERIFY(!log.contains("s3cret"));
}

void tst_BridgeProgram::stopSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGKILL: the last will") << int(SIGKILL);
}

void tst_BridgeProgram::stopSignals()
{
    QFETCH(int, signal);
    VELTRA_REQUIRE_BROKER(broker);
    UnitSimulator sim;
    QVERIFY(sim.start());
    QTemporaryDir dir;
    const QString token = writeSecret(dir, QStringLiteral("token"), "s3cret-token\n", 0600);
    const QString password = writeSecret(dir, QStringLiteral("password"), "pa55word\n", 0600);
    const QString id = QStringLiteral("p%1x%2").arg(QCoreApplication::applicationPid()).arg(signal);
    const QString availability = QStringLiteral("veltra/%1/availability").arg(id);
    testsupport::MqttProbe probe(broker->port);
    probe.subscribe(availability);

    QProcess process;
    process.start(kProgram, {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                             QString::number(sim.port()), QStringLiteral("--interval"), QStringLiteral("50"),
                             QStringLiteral("--http"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--token-file"), token,
                             QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker->port),
                             QStringLiteral("--mqtt-user"), QStringLiteral("bridge"), QStringLiteral("--mqtt-password-file"),
                             password, QStringLiteral("--id"), id});
    QByteArray log;
    QVERIFY2(waitListening(process, log), log.constData());
    QTRY_COMPARE(probe.last(availability), QByteArray("online"));

    QElapsedTimer timer;
    timer.start();
    ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(5000));
    if (signal == SIGKILL) {
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    } else {
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    }
    QTRY_COMPARE(probe.last(availability), QByteArray("offline"));
    log += process.readAllStandardError();
    QVERIFY2(!log.contains("s3cret") && !log.contains("pa55word"), log.constData());
    // One line per state change, each from the program.
    for (const QByteArray &line : log.trimmed().split('\n'))
        QVERIFY2(line.startsWith("veltra-bridge: "), line.constData());
    QVERIFY(log.contains("link up"));
    QVERIFY(log.contains("MQTT broker connected"));
}

VELTRA_GUILESS_TEST_MAIN(tst_BridgeProgram)
#include "tst_bridgeprogram.moc"
