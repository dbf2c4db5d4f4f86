// veltra-bridge as a program: its command line, its token file, and how it
// ends on a signal.

#include "guardedtest.h"
#include "httptestclient.h"
#include "mqttprobe.h"
#include "unitsimulator.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// VELTRA_BRIDGE_PATH has to expand to a string literal, because QStringLiteral takes nothing else.
// The tests run this executable as a child process and judge it only by exit code, output, HTTP,
// MQTT and the relays of the simulated unit.
const QString kProgram = QStringLiteral(VELTRA_BRIDGE_PATH);

// Creates or truncates name inside dir and returns its full path. The mode is set by chmod after
// the file is closed, so a 0400 file can still be written first, and the umask cannot strip bits
// that a test asks for, such as 0620 or 0602.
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
    // qWaitFor runs the event loop between polls, which is how QProcess receives output. Reading
    // empties the process buffer, so each piece is appended to log. An early exit also ends the
    // wait, which is why the text is looked for once more: a bridge that refused to start then
    // gives false without using up the five seconds.
    return QTest::qWaitFor([&] {
        log += process.readAllStandardError();
        return log.contains("HTTP listening on") || process.state() == QProcess::NotRunning;
    }, 5000) && log.contains("HTTP listening on");
}

// The HTTP port the bridge said it listens on; 0 before it said so.
quint16 httpPort(const QByteArray &log)
{
    // The tests pass port 0, so the system picks a free port and this log line is the only place
    // to learn it.
    static const QRegularExpression line(QStringLiteral("HTTP listening on 127\\.0\\.0\\.1:(\\d+)"));
    // Without a match captured(1) is empty and toUInt() gives 0, which is what a caller can test
    // for.
    return quint16(line.match(QString::fromUtf8(log)).captured(1).toUInt());
}

// Sends one PUT with the bearer token and returns the HTTP status, or 0 when there was no reply.
// As 0 equals no real status, callers can retry it inside QTRY_COMPARE. The header text carries
// its own line ending.
int putStatus(quint16 port, const QByteArray &path, const QByteArray &body, const QByteArray &token)
{
    const auto reply = testsupport::httpRequest(port, "PUT", path, body, "Authorization: Bearer " + token + "\r\n");
    return reply ? reply->status : 0;
}

// Replaced as an operator or a secret manager would: a new file renamed over.
void replaceSecret(const QTemporaryDir &dir, const QString &path, const QByteArray &content, mode_t mode)
{
    // The new file is written beside the old one, so the rename stays within one file system and
    // swaps it in one step. Its content and mode are complete before it takes over the path, so a
    // reader finds either the old secret or the new one, never half of one.
    const QString next = writeSecret(dir, QStringLiteral("next"), content, mode);
    ::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData());
}

// Waits until the log has grown by a line that holds text.
bool waitLog(QProcess &process, QByteArray &log, const QByteArray &text, qsizetype from)
{
    // Only text at or after from counts, so an equal message from an earlier step cannot satisfy
    // the wait. The caller must take from before it triggers the event. An exit of the process
    // does not end this wait early, as it does in waitListening.
    return QTest::qWaitFor([&] {
        log += process.readAllStandardError();
        return log.indexOf(text, from) >= 0;
    }, 5000);
}

// The command line for a bridge that polls the simulated unit and serves HTTP on a port chosen by
// the system; httpPort() finds that port in the log. The interval of 50 sits just above the 49
// that badCommandLines_data expects to be refused.
QStringList unitArguments(const UnitSimulator &sim, const QString &token)
{
    QStringList arguments{QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                          QString::number(sim.port()), QStringLiteral("--interval"), QStringLiteral("50"),
                          QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")};
    // An empty token leaves the option out altogether, so that the credentials directory can be
    // tested as the only source of the token.
    if (!token.isEmpty())
        arguments << QStringLiteral("--token-file") << token;
    return arguments;
}

} // namespace

// Qt Test runs each private slot as a test, and first calls the slot of the same name ending in
// _data, if there is one, to fill the table that QFETCH reads row by row. Each test starts its own
// bridge, with its own simulator and temporary directory where it needs them, so the tests do not
// depend on their order.
class tst_BridgeProgram : public QObject
{
    Q_OBJECT

private slots:
    void helpListsEveryOption();
    void badCommandLines_data();
    void badCommandLines();
    void tokenFile_data();
    void tokenFile();
    void aFifoAsTokenFileIsRefusedAtOnce();
    void sighupRotatesTheToken();
    void theTokenFromTheServiceManagersCredentials();
    void signalsThatDoNotStop_data();
    void signalsThatDoNotStop();
    void stopSignals_data();
    void stopSignals();
    void mqttTlsWithAClientCertificate_data();
    void mqttTlsWithAClientCertificate();
};

void tst_BridgeProgram::helpListsEveryOption()
{
    for (const QString &help : {QStringLiteral("--help"), QStringLiteral("-h")}) {
        QProcess process;
        process.start(kProgram, {help});
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitCode(), 0);
        const QByteArray text = process.readAllStandardOutput();
        // The list is kept by hand, so a new option has to be added here to be covered. The space
        // after "--mqtt " and "--ha-discovery " matters: without it, the longer names
        // "--mqtt-user" and "--ha-discovery-remove" would satisfy the search even if the short
        // option were missing from the help.
        for (const char *option : {"--host", "--port", "--timeout", "--interval", "--events-port", "--http", "--token-file",
                                   "--mqtt ", "--mqtt-user", "--mqtt-password-file", "--mqtt-tls-ca", "--id",
                                   "--ha-discovery ", "--ha-discovery-remove", "--mqtt-commands", "--event-read-gap",
                                   "--reconnect-max", "--mqtt-tls-cert", "--mqtt-tls-key", "--events-from",
                                   "--events-listen", "--mqtt-pulse-ms", "--help"})
            QVERIFY2(text.contains(option), option);
    }
}

void tst_BridgeProgram::badCommandLines_data()
{
    // Each row is a whole command line. The test checks the exit code and the form of the message,
    // not the reason given, so a new row should be wrong only in the point it names.
    QTest::addColumn<QStringList>("arguments");
    const QString host = QStringLiteral("--host");
    const QString local = QStringLiteral("127.0.0.1");
    QTest::newRow("no host") << QStringList{};
    QTest::newRow("unknown option") << QStringList{host, local, QStringLiteral("--bogus")};
    QTest::newRow("missing value") << QStringList{host, local, QStringLiteral("--interval")};
    QTest::newRow("interval 49") << QStringList{host, local, QStringLiteral("--interval"), QStringLiteral("49")};
    QTest::newRow("port 0") << QStringList{host, local, QStringLiteral("--port"), QStringLiteral("0")};
    QTest::newRow("timeout x") << QStringList{host, local, QStringLiteral("--timeout"), QStringLiteral("x")};
    // A port is a 16-bit number, at most 65535; cut down to 16 bits, 70000 would turn into 4464,
    // so the range has to be checked before any narrowing.
    QTest::newRow("events port 70000") << QStringList{host, local, QStringLiteral("--events-port"), QStringLiteral("70000")};
    QTest::newRow("http without port") << QStringList{host, local, QStringLiteral("--http"), QStringLiteral("127.0.0.1")};
    QTest::newRow("http not an address") << QStringList{host, local, QStringLiteral("--http"), QStringLiteral("localhost:9740")};
    QTest::newRow("http [::1 unclosed") << QStringList{host, local, QStringLiteral("--http"), QStringLiteral("[::1:9740")};
    QTest::newRow("mqtt port 0") << QStringList{host, local, QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:0")};
    const QString events = QStringLiteral("--events-port");
    // The events port is given here so that the name in place of an address is what is wrong. The
    // next row turns this round: a good address, but no events port.
    QTest::newRow("events-from a name") << QStringList{host, local, events, QStringLiteral("9"), QStringLiteral("--events-from"),
                                                       QStringLiteral("unit.example")};
    QTest::newRow("events-from without the port") << QStringList{host, local, QStringLiteral("--events-from"), local};
    QTest::newRow("events-listen not an address") << QStringList{host, local, events, QStringLiteral("9"),
                                                                 QStringLiteral("--events-listen"), QStringLiteral("any")};
    const QString mqtt = QStringLiteral("--mqtt");
    const QString broker = QStringLiteral("127.0.0.1:8883");
    QTest::newRow("client certificate without TLS") << QStringList{host, local, mqtt, broker, QStringLiteral("--mqtt-tls-cert"),
                                                                   QStringLiteral("c.crt"), QStringLiteral("--mqtt-tls-key"),
                                                                   QStringLiteral("c.key")};
    QTest::newRow("client key without its certificate")
        << QStringList{host, local, mqtt, broker, QStringLiteral("--mqtt-tls-ca"), QStringLiteral("ca.crt"),
                       QStringLiteral("--mqtt-tls-key"), QStringLiteral("c.key")};
    QTest::newRow("client certificate without its key")
        << QStringList{host, local, mqtt, broker, QStringLiteral("--mqtt-tls-ca"), QStringLiteral("ca.crt"),
                       QStringLiteral("--mqtt-tls-cert"), QStringLiteral("c.crt")};
    QTest::newRow("mqtt commands without a broker") << QStringList{host, local, QStringLiteral("--mqtt-commands")};
    QTest::newRow("mqtt user alone") << QStringList{host, local, QStringLiteral("--mqtt-user"), QStringLiteral("u")};
    QTest::newRow("password without user")
        << QStringList{host, local, QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:1883"),
                       QStringLiteral("--mqtt-password-file"), QStringLiteral("/nonexistent")};
    // The id becomes one level of the topic veltra/<id>/availability. With "a/b" the topic would
    // gain a level, and "+" is a wildcard that MQTT does not allow in a topic to publish to.
    QTest::newRow("id with a slash") << QStringList{host, local, QStringLiteral("--id"), QStringLiteral("a/b")};
    QTest::newRow("id with a wildcard") << QStringList{host, local, QStringLiteral("--id"), QStringLiteral("a+")};
    QTest::newRow("event read gap 0") << QStringList{host, local, QStringLiteral("--event-read-gap"), QStringLiteral("0")};
    QTest::newRow("reconnect max 99") << QStringList{host, local, QStringLiteral("--reconnect-max"), QStringLiteral("99")};
    // A broker is given, so the value 49 is what must be refused; the next row has a larger value,
    // 500, but no broker.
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
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    const QByteArray error = process.readAllStandardError();
    // Exactly one line: the message must not be followed by a usage text, and standard output has
    // to stay empty.
    QCOMPARE(error.count('\n'), 1);
    QVERIFY2(error.startsWith("veltra-bridge: "), error.constData());
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

void tst_BridgeProgram::tokenFile_data()
{
    // The modes are octal literals held as int, and are cast to mode_t where the file is written.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("starts");
    QTest::newRow("owner only") << 0600 << QByteArray("s3cret-token\n") << true;
    // This content has no line end while the row above has one; both must be taken as a token.
    QTest::newRow("owner read only") << 0400 << QByteArray("s3cret-token") << true;
    QTest::newRow("group readable") << 0640 << QByteArray("s3cret-token\n") << false;
    QTest::newRow("others readable") << 0604 << QByteArray("s3cret-token\n") << false;
    QTest::newRow("others writable") << 0602 << QByteArray("s3cret-token\n") << false;
    QTest::newRow("group writable") << 0620 << QByteArray("s3cret-token\n") << false;
    // The mode is a good one, so only the content can be the reason: a lone line end counts as no
    // token at all.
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
    // No simulator runs in this test, so the bridge has to listen and stop cleanly whether or not
    // a unit answers.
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
        // The one line has to name the file, in the encoding used for file names.
        QVERIFY2(log.contains(QFile::encodeName(token)), log.constData());
    }
    // Adds what was still unread, so the check below covers everything written up to the exit. It
    // looks for the start of the token only, which would also catch a shortened one.
    log += process.readAllStandardError();
    QVERIFY(!log.contains("s3cret"));
}

void tst_BridgeProgram::aFifoAsTokenFileIsRefusedAtOnce()
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("token"));
    // Opening a FIFO for reading normally blocks until a writer opens it, and here none ever does.
    // A bridge that waited on it would still be running after five seconds and fail the test. Mode
    // 0600 keeps the permissions from being the reason for the refusal.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess process;
    process.start(kProgram, {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--token-file"), fifo});
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);
    const QByteArray log = process.readAllStandardError();
    QCOMPARE(log.count('\n'), 1);
    QVERIFY2(log.contains("not a regular file"), log.constData());
}

void tst_BridgeProgram::sighupRotatesTheToken()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    QTemporaryDir dir;
    const QString token = writeSecret(dir, QStringLiteral("token"), "old-token\n", 0600);
    QProcess process;
    process.start(kProgram, unitArguments(sim, token));
    QByteArray log;
    QVERIFY2(waitListening(process, log), log.constData());
    const quint16 port = httpPort(log);
    QVERIFY(port != 0);
    // The bridge may listen before its link to the unit is up, so the first write is retried until
    // it gets 200. The writes after it are sent once, because the link then exists.
    QTRY_COMPARE(putStatus(port, "/api/v1/relay/1", R"({"on": true})", "old-token"), 200);
    QVERIFY(sim.relay(1));

    replaceSecret(dir, token, "new-token\n", 0600);
    // Until the signal, the file is not read again.
    QCOMPARE(putStatus(port, "/api/v1/relay/1", R"({"on": false})", "new-token"), 401);
    // Taken before the signal is sent, so the answer to it cannot land in front of the offset.
    qsizetype from = log.size();
    ::kill(pid_t(process.processId()), SIGHUP);
    QVERIFY2(waitLog(process, log, "token file read again", from), log.constData());
    // After the change the old token must be refused and the relay must stay as it was; a status
    // of 401 alone would not show that the command was not carried out.
    QCOMPARE(putStatus(port, "/api/v1/relay/1", R"({"on": false})", "old-token"), 401);
    QVERIFY(sim.relay(1));
    QCOMPARE(putStatus(port, "/api/v1/relay/1", R"({"on": false})", "new-token"), 200);
    QVERIFY(!sim.relay(1));

    // A file that breaks a rule now: the token in force stays, one line says why.
    replaceSecret(dir, token, "leaked-token\n", 0644);
    from = log.size();
    ::kill(pid_t(process.processId()), SIGHUP);
    QVERIFY2(waitLog(process, log, "the old token stays", from), log.constData());
    // The count starts at from, so it covers only what the second SIGHUP caused.
    QCOMPARE(log.mid(from).count('\n'), 1);
    QVERIFY2(log.mid(from).contains("mode 644"), log.constData());
    // Relay 2 has not been used so far, so the write with the token in force shows a real change
    // from off to on.
    QCOMPARE(putStatus(port, "/api/v1/relay/2", R"({"on": true})", "leaked-token"), 401);
    QCOMPARE(putStatus(port, "/api/v1/relay/2", R"({"on": true})", "new-token"), 200);
    QVERIFY(sim.relay(2));

    process.terminate();
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 0);
    log += process.readAllStandardError();
    // The three tokens all end in "-token", so one search covers them. It also matches
    // "--token-file", so a log line that names that option would fail here.
    QVERIFY2(!log.contains("-token"), log.constData());
}

void tst_BridgeProgram::theTokenFromTheServiceManagersCredentials()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    QTemporaryDir credentials;
    // The file name is part of the contract: the bridge has to find "token" in the directory that
    // CREDENTIALS_DIRECTORY names. Mode 0400 is enough, since the file is only read.
    writeSecret(credentials, QStringLiteral("token"), "credential-token\n", 0400);
    QProcess process;
    // Starts from the test's own environment, because setProcessEnvironment replaces the whole set
    // and the child would otherwise lose the rest. It must be set before start().
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CREDENTIALS_DIRECTORY"), credentials.path());
    process.setProcessEnvironment(environment);
    process.start(kProgram, unitArguments(sim, QString()));
    QByteArray log;
    QVERIFY2(waitListening(process, log), log.constData());
    QVERIFY2(!log.contains("read-only"), log.constData());
    QTRY_COMPARE(putStatus(httpPort(log), "/api/v1/tr/2", R"({"on": true})", "credential-token"), 200);
    QVERIFY(sim.tr(2));
    process.terminate();
    QVERIFY(process.waitForFinished(5000));
}

void tst_BridgeProgram::signalsThatDoNotStop_data()
{
    // The default action of each of these signals ends a process, so the bridge survives them only
    // if it handles, ignores or blocks them.
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGHUP: the token read again") << int(SIGHUP);
    QTest::newRow("SIGUSR1") << int(SIGUSR1);
    QTest::newRow("SIGUSR2") << int(SIGUSR2);
    QTest::newRow("SIGALRM") << int(SIGALRM);
}

void tst_BridgeProgram::signalsThatDoNotStop()
{
    QFETCH(int, signal);
    UnitSimulator sim;
    QVERIFY(sim.start());
    QTemporaryDir dir;
    const QString token = writeSecret(dir, QStringLiteral("token"), "s3cret-token\n", 0600);
    QProcess process;
    process.start(kProgram, unitArguments(sim, token));
    QByteArray log;
    QVERIFY2(waitListening(process, log), log.constData());
    const quint16 port = httpPort(log);
    // The pulse lasts a minute, far longer than the rest of the test. If relay 4 is off at the
    // end, that comes from the shutdown and not from the pulse running out.
    QTRY_COMPARE(putStatus(port, "/api/v1/relay/4", R"({"pulse_ms": 60000})", "s3cret-token"), 200);
    QVERIFY(sim.relay(4));
    ::kill(pid_t(process.processId()), signal);
    // Still serving, with the pulse still on: a write after the signal is taken.
    QCOMPARE(putStatus(port, "/api/v1/relay/5", R"({"on": true})", "s3cret-token"), 200);
    QVERIFY(sim.relay(5));
    QVERIFY(sim.relay(4));
    QCOMPARE(process.state(), QProcess::Running);

    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    log += process.readAllStandardError();
    QVERIFY2(log.contains("stopping (SIGTERM)"), log.constData());
    // No retry here: the relay has to be off by the time the process has exited.
    QVERIFY(!sim.relay(4));
}

void tst_BridgeProgram::stopSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGQUIT") << int(SIGQUIT);
    // SIGKILL cannot be caught, so the bridge has no chance to say goodbye. The "offline" has to
    // come from the broker, which publishes the last will when the connection breaks.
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
    // The process id and the signal number keep runs and rows apart on a shared broker. For
    // process 4321 and SIGTERM, which is 15 on Linux, the id is p4321x15.
    const QString id = QStringLiteral("p%1x%2").arg(QCoreApplication::applicationPid()).arg(signal);
    const QString availability = QStringLiteral("veltra/%1/availability").arg(id);
    testsupport::MqttProbe probe(broker->port);
    // Subscribed before the bridge starts, so that its first "online" is not missed.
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
    // Seeing "online" first proves that the later "offline" is a change caused by the signal.
    QTRY_COMPARE(probe.last(availability), QByteArray("online"));
    // A pulse pending when the signal comes is switched off first.
    QTRY_COMPARE(putStatus(httpPort(log), "/api/v1/relay/2", R"({"pulse_ms": 60000})", "s3cret-token"), 200);
    QVERIFY(sim.relay(2));

    ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(5000));
    if (signal == SIGKILL) {
        // Qt reports a process ended by a signal as CrashExit; its exit code then means nothing
        // and is not checked.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    } else {
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }
    // The message takes its own way through the broker and may arrive after the process has gone,
    // hence the retry.
    QTRY_COMPARE(probe.last(availability), QByteArray("offline"));
    log += process.readAllStandardError();
    // After SIGKILL nothing could switch the relay off or write a last line, so both are asked for
    // only after the signals that can be caught.
    if (signal != SIGKILL) {
        QVERIFY(!sim.relay(2));
        QVERIFY2(log.contains("stopping (SIG"), log.constData());
    }
    QVERIFY2(!log.contains("s3cret") && !log.contains("pa55word"), log.constData());
    // One line per state change, each from the program.
    for (const QByteArray &line : log.trimmed().split('\n'))
        QVERIFY2(line.startsWith("veltra-bridge: "), line.constData());
    QVERIFY(log.contains("link up"));
    QVERIFY(log.contains("MQTT broker connected"));
}

void tst_BridgeProgram::mqttTlsWithAClientCertificate_data()
{
    // Picks the broker port. The columns ca and client are base names in the broker's directory,
    // to which .crt or .key is added.
    QTest::addColumn<QString>("listener"); // mtls, wronghost
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QString>("client"); // its certificate and key; empty: none
    QTest::addColumn<int>("keyMode");
    QTest::addColumn<bool>("keyAsCredential");
    // In the log ("A TLS error": the bridge refused the broker; otherwise the
    // broker refused the bridge), or "exit 2".
    QTest::addColumn<QString>("outcome");
    QTest::newRow("a client certificate from the broker's CA")
        << "mtls" << "ca" << "client" << 0600 << false << "MQTT broker connected";
    QTest::newRow("its key as the credential mqtt-tls-key")
        << "mtls" << "ca" << "client" << 0400 << true << "MQTT broker connected";
    // The key mode is 0 because no key is copied in this row.
    QTest::newRow("no client certificate") << "mtls" << "ca" << QString() << 0 << false << "not reachable";
    QTest::newRow("a client certificate from another CA")
        << "mtls" << "ca" << "other-client" << 0600 << false << "not reachable";
    QTest::newRow("a CA that did not sign the broker's certificate")
        << "mtls" << "other-ca" << "client" << 0600 << false << "not reachable: A TLS error";
    // The CA is the right one, so the refusal has to come from comparing the host name with the
    // certificate.
    QTest::newRow("the broker's certificate names another host")
        << "wronghost" << "ca" << "client" << 0600 << false << "not reachable: A TLS error";
    // Refused for its mode at the start, before any outcome of a connection could be logged; the
    // test therefore waits for the exit instead of for a log line.
    QTest::newRow("a key that others may read") << "mtls" << "ca" << "client" << 0644 << false << "exit 2";
}

void tst_BridgeProgram::mqttTlsWithAClientCertificate()
{
    QFETCH(QString, listener);
    QFETCH(QString, ca);
    QFETCH(QString, client);
    QFETCH(int, keyMode);
    QFETCH(bool, keyAsCredential);
    QFETCH(QString, outcome);
    VELTRA_REQUIRE_BROKER(broker);
    if (broker->mtlsPort == 0)
        QSKIP("the broker fixture has no TLS listeners (openssl or mosquitto_passwd missing)");
    UnitSimulator sim;
    QVERIFY(sim.start());
    // Static, so it goes on counting over the rows and gives each its own availability topic,
    // which keeps an "online" from an earlier row out of the next. The third row in process 4321
    // gets c4321x3; the letter c keeps it apart from the ids in stopSignals.
    static int row = 0;
    const QString id = QStringLiteral("c%1x%2").arg(QCoreApplication::applicationPid()).arg(++row);
    const QString availability = QStringLiteral("veltra/%1/availability").arg(id);
    // The probe uses the broker's ordinary port, so it can watch the topic whatever happens on the
    // TLS listener under test.
    testsupport::MqttProbe probe(broker->port);
    probe.subscribe(availability);
    const quint16 port = listener == QLatin1String("mtls") ? broker->mtlsPort : broker->wrongHostPort;
    QStringList arguments{QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                          QString::number(sim.port()), QStringLiteral("--http"), QStringLiteral("127.0.0.1:0"),
                          QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--id"), id,
                          QStringLiteral("--mqtt-tls-ca"), broker->dir + QLatin1Char('/') + ca + QStringLiteral(".crt")};
    QTemporaryDir dir;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!client.isEmpty()) {
        QFile key(broker->dir + QLatin1Char('/') + client + QStringLiteral(".key"));
        QVERIFY(key.open(QIODevice::ReadOnly));
        // The key is copied because each row needs its own mode, and the broker's file must stay
        // as it is for the others. As a credential it is found by its name, so the copy must then
        // be called mqtt-tls-key.
        const QString copy = writeSecret(dir, keyAsCredential ? QStringLiteral("mqtt-tls-key") : QStringLiteral("key"),
                                         key.readAll(), mode_t(keyMode));
        arguments << QStringLiteral("--mqtt-tls-cert") << broker->dir + QLatin1Char('/') + client + QStringLiteral(".crt");
        // The key is handed over in one way only: through the environment, or by the option. With
        // the credential, the command line has a certificate but no key, which is accepted only
        // because the directory supplies it.
        if (keyAsCredential)
            environment.insert(QStringLiteral("CREDENTIALS_DIRECTORY"), dir.path());
        else
            arguments << QStringLiteral("--mqtt-tls-key") << copy;
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(kProgram, arguments);
    QByteArray log;
    if (outcome == QLatin1String("exit 2")) {
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitCode(), 2);
        log = process.readAllStandardError();
        QCOMPARE(log.count('\n'), 1);
        QVERIFY2(log.contains("MQTT TLS key") && log.contains("mode 644"), log.constData());
        // The process has already ended, so there is nothing left to terminate.
        return;
    }
    // The log starts empty and belongs to this process alone, so the search may begin at 0.
    QVERIFY2(waitLog(process, log, outcome.toUtf8(), 0), log.constData());
    if (outcome == QLatin1String("MQTT broker connected"))
        QTRY_COMPARE(probe.last(availability), QByteArray("online"));
    else
        QVERIFY2(!log.contains("MQTT broker connected"), log.constData());
    // A broker that cannot be reached or is refused does not end the bridge: it must still be
    // running here and exit with 0 when asked to.
    process.terminate();
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 0);
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the moc output
// has to be included below, after the class definition it refers to.
VELTRA_GUILESS_TEST_MAIN(tst_BridgeProgram)
#include "tst_bridgeprogram.moc"
