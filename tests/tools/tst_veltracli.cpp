// veltra-cli as a process against the in-process simulator.

#include "channelnames.h"
#include "guardedtest.h"
#include "loopbackudp.h"
#include "unitsimulator.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

namespace {

// Result of one finished run. The exit code stays -1 when the program did not end in time or died
// from a signal, so such a run can never pass for one of the codes 0, 1 or 2 that the tests
// expect.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the program to its end and collects what it wrote. setUp is called before start() because
// the standard output file and the child process modifier take effect only when the process is
// launched. The wait blocks this thread without running its event loop, so the simulator has to
// answer without that loop.
Run cli(const QStringList &arguments, const std::function<void(QProcess &)> &setUp = {})
{
    QProcess process;
    if (setUp)
        setUp(process);
    process.start(QStringLiteral(VELTRA_CLI_PATH), arguments);
    Run run;
    // A program that could not be started ends up here too, with both texts empty. One that is
    // still running is killed by the destructor of QProcess, so it does not outlive the test.
    if (!process.waitForFinished(10000))
        return run;
    // QProcess gives a meaningful exit code only after a normal exit. A crash is mapped to -1
    // instead.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The options that lead to the simulator. They come before the command, so callers append the
// command and its words. A test may append another --port as well: the rows with "--port", "70000"
// expect the later value to win over the one given here.
QStringList unitArgs(const UnitSimulator &sim)
{
    return {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
            QString::number(sim.port()), QStringLiteral("--timeout"), QStringLiteral("2000")};
}

// Standard output of the process set up as a pipe that nobody reads: its
// reading end is closed before the process starts, so the first write fails.
class ClosedPipe
{
public:
    // No other process may hold the reading end, or a write would succeed and fill the pipe
    // instead of failing. O_CLOEXEC keeps both ends out of the programs started from here, and the
    // reading end is closed at once in this process.
    ClosedPipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            ::close(ends[0]);
            m_fd = ends[1];
        }
    }
    ~ClosedPipe() { ::close(m_fd); }
    bool isValid() const { return m_fd >= 0; }
    // The object owns the writing end and must outlive the start of the process: the modifier
    // keeps just the descriptor number, which has to be open still when the child is forked.
    void attach(QProcess &process) const
    {
        // The modifier runs in the child, after QProcess has connected its own pipes and before
        // the program is executed, so dup2 replaces the pipe that QProcess would read. The copy
        // does not inherit the close-on-exec flag and therefore survives into the program. dup2
        // may be called between fork and exec, which many other functions may not.
        process.setChildProcessModifier([fd = m_fd] { ::dup2(fd, STDOUT_FILENO); });
    }

private:
    // Stays -1 if the pipe could not be made, which isValid() reports.
    int m_fd = -1;
};

} // namespace

// Runs the real program against one simulator that the tests share. Qt Test calls the slots in the
// order of their declaration, and the state of the outputs carries over: statusText and statusJson
// expect TR2 on, switchOutputs leaves it off and DO2 on. A new or moved test has to fit into that
// order. Each slot ending in _data supplies the rows for the slot of the same name without the
// ending.
class TestVeltraCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void statusText();
    void statusJson();
    void unitTextReachesNoTerminal();
    void switchOutputs();
    void exitCodes_data();
    void exitCodes();
    void helpOnStandardOutput_data();
    void helpOnStandardOutput();
    void listenPrintsEachDatagramOnALine();
    void outputThatCannotBeWritten_data();
    void outputThatCannotBeWritten();
    void listenEndsWhenItsReaderGoes();
    void listenOnAFreePortSaysWhich();
    void closedStandardDescriptors_data();
    void closedStandardDescriptors();
    void pulseSwitchesOnThenOff();
    void signalsDuringAPulse_data();
    void signalsDuringAPulse();
    void traceGoesToStandardError_data();
    void traceGoesToStandardError();

private:
    UnitSimulator m_sim;
};

void TestVeltraCli::initTestCase()
{
    // A failed check in initTestCase makes Qt Test skip the other tests, so none of them runs
    // against a simulator that is not there.
    QVERIFY(m_sim.start());
    m_sim.setIdentity(QStringLiteral("VELTRA"), QStringLiteral("VX-1610"), QStringLiteral("1.00"));
    m_sim.setInput(3, true);
    // The counters are chosen to show a wrong conversion: -5 taken as an unsigned 32-bit number
    // would be printed as 4294967291, and 2147483647 is the largest signed 32-bit value.
    m_sim.setCounter(2, -5);
    m_sim.setCounter(16, 2147483647);
    m_sim.setRelay(7, true);
    m_sim.setTr(2, true);
}

void TestVeltraCli::statusText()
{
    const Run run = cli(unitArgs(m_sim) << QStringLiteral("status"));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QString());
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 43);
    QCOMPARE(lines[0], QStringLiteral("CONNECT VELTRA   127.0.0.1  %1  VELTRA VX-1610 1.00").arg(m_sim.port()));
    QCOMPARE(lines[1], QStringLiteral("DI1 OFF"));
    QCOMPARE(lines[3], QStringLiteral("DI3 ON"));
    QCOMPARE(lines[18], QStringLiteral("CNT2 -5"));
    QCOMPARE(lines[32], QStringLiteral("CNT16 2147483647"));
    QCOMPARE(lines[39], QStringLiteral("DO7 ON"));
    QCOMPARE(lines[42], QStringLiteral("TR2 ON"));
}

void TestVeltraCli::statusJson()
{
    const Run run = cli(unitArgs(m_sim) << QStringLiteral("status") << QStringLiteral("--json"));
    QCOMPARE(run.exitCode, 0);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(run.out.toUtf8(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // The 42 channels and the four keys connection, host, port and identity. An unexpected key
    // fails here even if its value looks right.
    QCOMPARE(object.size(), 4 + 42);
    // Channel order, then the other keys, as a reader scanning the text sees them.
    QStringList keys;
    // The order is taken from the raw text because QJsonObject sorts its keys and has lost it. The
    // multiline option lets ^ match at the start of each line, and the four spaces tie the match
    // to the indentation of the top-level keys.
    static const QRegularExpression key(QStringLiteral("^    \"(\\w+)\": "), QRegularExpression::MultilineOption);
    for (auto it = key.globalMatch(run.out); it.hasNext();)
        keys << it.next().captured(1);
    QCOMPARE(keys, testsupport::channelNames() + QStringList({"connection", "host", "port", "identity"}));
    QCOMPARE(object.value(QLatin1String("identity")).toString(), QStringLiteral("VELTRA VX-1610 1.00"));
    // The expected values come from the simulator rather than from constants, so this loop still
    // holds if initTestCase sets other channels.
    for (int n = 1; n <= 16; ++n) {
        QCOMPARE(object.value(QStringLiteral("DI%1").arg(n)).toString(),
                 m_sim.input(n) ? QStringLiteral("ON") : QStringLiteral("OFF"));
        // Counters have to be JSON numbers. toInteger() gives 0 for a string, so CNT2 written as
        // "-5" in quotes would fail against -5.
        QCOMPARE(object.value(QStringLiteral("CNT%1").arg(n)).toInteger(), m_sim.counter(n));
    }
    for (int n = 1; n <= 8; ++n)
        QCOMPARE(object.value(QStringLiteral("DO%1").arg(n)).toString(),
                 m_sim.relay(n) ? QStringLiteral("ON") : QStringLiteral("OFF"));
    QCOMPARE(object.value(QLatin1String("TR1")).toString(), QStringLiteral("OFF"));
    QCOMPARE(object.value(QLatin1String("TR2")).toString(), QStringLiteral("ON"));
}

void TestVeltraCli::unitTextReachesNoTerminal()
{
    // A title change, a bell and a screen clear in the identity.
    m_sim.setIdentity(QStringLiteral("EVIL\x1b]0;x\x07"), QStringLiteral("\x1b[2J"), QStringLiteral("1\\0\n"));
    const Run status = cli(unitArgs(m_sim) << QStringLiteral("status"));
    // The identity is put back before the checks, because a failed QCOMPARE returns from the
    // function at once and would leave the altered identity to the later tests.
    m_sim.setIdentity(QStringLiteral("VELTRA"), QStringLiteral("VX-1610"), QStringLiteral("1.00"));
    QCOMPARE(status.exitCode, 0);
    QCOMPARE(status.out.section(QLatin1Char('\n'), 0, 0),
             QStringLiteral("CONNECT VELTRA   127.0.0.1  %1  EVIL\\x1B]0;x\\x07 \\x1B[2J 1\\x5C0\\x0A").arg(m_sim.port()));
    // A line feed of the identity that got through would make it 44.
    QCOMPARE(status.out.count(QLatin1Char('\n')), 43);

    // The 8-bit CSI and the bidirectional overrides as well, in the plain
    // text and in the JSON (valid, with the characters as escapes).
    m_sim.setIdentity(QStringLiteral("A\u009B2J"), QStringLiteral("\u202Eevil\u2066"), QStringLiteral("1.00"));
    const Run c1 = cli(unitArgs(m_sim) << QStringLiteral("status"));
    const Run json = cli(unitArgs(m_sim) << QStringLiteral("status") << QStringLiteral("--json"));
    m_sim.setIdentity(QStringLiteral("VELTRA"), QStringLiteral("VX-1610"), QStringLiteral("1.00"));
    QCOMPARE(c1.out.section(QLatin1Char('\n'), 0, 0),
             QStringLiteral("CONNECT VELTRA   127.0.0.1  %1  A\\x9B2J \\u202Eevil\\u2066 1.00").arg(m_sim.port()));
    QVERIFY(json.out.contains(QLatin1String("\"identity\": \"A\\u009B2J \\u202Eevil\\u2066 1.00\"")));
    // Parsing gives back the original characters, so the escaping in the JSON loses nothing.
    QCOMPARE(QJsonDocument::fromJson(json.out.toUtf8()).object().value(QLatin1String("identity")).toString(),
             QStringLiteral("A\u009B2J \u202Eevil\u2066 1.00"));

    // The error line too. A host name with a label longer than 63 bytes is
    // refused before any name server is asked.
    const QString host = QStringLiteral("\x1b]0;x\x07") + QString(64, QLatin1Char('a'));
    const Run error = cli({QStringLiteral("--host"), host, QStringLiteral("status")});
    QCOMPARE(error.exitCode, 1);
    QVERIFY2(error.err.contains(QLatin1String("\\x1B]0;x\\x07aaaa")), qPrintable(error.err));
    QVERIFY(!error.err.contains(QChar(0x1b)));
    // The message ends its line and contains no other line break, so a hostile host name cannot
    // forge a second error line.
    QCOMPARE(error.err.count(QLatin1Char('\n')), 1);
}

void TestVeltraCli::switchOutputs()
{
    Run run = cli(unitArgs(m_sim) << QStringLiteral("do") << QStringLiteral("2") << QStringLiteral("on"));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(m_sim.relay(2));
    // The command prints the whole group, not just the output it switched. DO7 is on since
    // initTestCase.
    QCOMPARE(run.out, QStringLiteral("DO1 OFF\nDO2 ON\nDO3 OFF\nDO4 OFF\nDO5 OFF\nDO6 OFF\nDO7 ON\nDO8 OFF\n"));

    // The group as read back: a refusing output stays off, and a script
    // can tell that the switch did not happen.
    m_sim.setTrRefuses(1, true);
    run = cli(unitArgs(m_sim) << QStringLiteral("do2") << QStringLiteral("1") << QStringLiteral("on"));
    // The refusal is lifted before the checks, so that a failing check does not hand it on to
    // later tests. signalsDuringAPulse needs TR1 to switch on.
    m_sim.setTrRefuses(1, false);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QStringLiteral("TR1 OFF\nTR2 ON\n"));
    QCOMPARE(run.err, QStringLiteral("veltra-cli: TR1 is OFF after ON was asked\n"));

    // TR2 stays off from here on for the tests that follow.
    run = cli(unitArgs(m_sim) << QStringLiteral("do2") << QStringLiteral("2") << QStringLiteral("off"));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(!m_sim.tr(2));
}

// Status 2 means that the command line was not understood, status 1 that the command was but could
// not be carried out. Several rows sit just outside a limit: relay 9 of 8, TR 3 of 2, and pulses
// of 49 and 60001 ms around the range from 50 to 60000.
void TestVeltraCli::exitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // Qt Test stores a plain string literal in a row as a QString, which is why the rows need no
    // conversion for this column.
    QTest::addColumn<QString>("stderrHas");
    QTest::newRow("no arguments") << QStringList{} << 2 << "usage:";
    QTest::newRow("no host") << QStringList{"status"} << 2 << "--host is required";
    QTest::newRow("unknown command") << QStringList{"--host", "127.0.0.1", "reboot"} << 2 << "usage:";
    QTest::newRow("unknown option") << QStringList{"--colour", "red", "status"} << 2 << "usage:";
    QTest::newRow("port not a number") << QStringList{"--host", "127.0.0.1", "--port", "x", "status"} << 2 << "usage:";
    QTest::newRow("relay 9") << QStringList{"--host", "127.0.0.1", "do", "9", "on"} << 2 << "usage:";
    QTest::newRow("TR 3") << QStringList{"--host", "127.0.0.1", "do2", "3", "on"} << 2 << "usage:";
    QTest::newRow("neither on nor off") << QStringList{"--host", "127.0.0.1", "do", "1", "1"} << 2 << "usage:";
    QTest::newRow("status extra") << QStringList{"--host", "127.0.0.1", "status", "--xml"} << 2 << "usage:";
    QTest::newRow("listen bad port") << QStringList{"listen", "--port", "70000"} << 2 << "usage:";
    QTest::newRow("watch interval 9") << QStringList{"--host", "127.0.0.1", "watch", "--interval", "9"} << 2 << "usage:";
    QTest::newRow("watch count 0") << QStringList{"--host", "127.0.0.1", "watch", "--count", "0"} << 2 << "usage:";
    QTest::newRow("watch format xml") << QStringList{"--host", "127.0.0.1", "watch", "--format", "xml"} << 2 << "usage:";
    QTest::newRow("watch events port 0") << QStringList{"--host", "127.0.0.1", "watch", "--events-port", "0"} << 2 << "usage:";
    QTest::newRow("watch option without value") << QStringList{"--host", "127.0.0.1", "watch", "--interval"} << 2
                                                << "watch: --interval needs a value";
    QTest::newRow("watch unknown option") << QStringList{"--host", "127.0.0.1", "watch", "--colour"} << 2
                                          << "watch: unknown option --colour";
    QTest::newRow("host without value") << QStringList{"--host"} << 2 << "--host needs a value";
    QTest::newRow("timeout not a number") << QStringList{"--host", "127.0.0.1", "--timeout", "5s", "status"} << 2
                                          << "--timeout needs a whole number";
    QTest::newRow("no command") << QStringList{"--host", "127.0.0.1"} << 2 << "no command";
    QTest::newRow("do without state") << QStringList{"--host", "127.0.0.1", "do", "1"} << 2 << "usage:";
    QTest::newRow("pulse 49 ms") << QStringList{"--host", "127.0.0.1", "do", "1", "pulse", "49"} << 2
                                 << "MS from 50 to 60000";
    QTest::newRow("pulse 60001 ms") << QStringList{"--host", "127.0.0.1", "do2", "2", "pulse", "60001"} << 2
                                    << "MS from 50 to 60000";
    QTest::newRow("pulse without ms") << QStringList{"--host", "127.0.0.1", "do", "1", "pulse"} << 2 << "usage:";
    QTest::newRow("listen stray word") << QStringList{"listen", "now"} << 2 << "listen takes only --port P";
    // A unit error: the error line of the window, on standard error.
    QTest::newRow("port out of range") << QStringList{"--host", "127.0.0.1", "--port", "70000", "status"} << 1
                                       << "エラー：'リモートポートが範囲外です（1～65535） (70000)' (30006)";
    QTest::newRow("empty host") << QStringList{"--host", "", "status"} << 1 << "(30007)";
}

void TestVeltraCli::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);
    const Run run = cli(arguments);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(stderrHas), qPrintable(run.err));
    // Nothing may appear on standard output when a command fails this way, so a script that reads
    // it never takes an error text for data.
    QCOMPARE(run.out, QString());
}

void TestVeltraCli::helpOnStandardOutput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("-h") << QStringList{"-h"};
    QTest::newRow("--help") << QStringList{"--help"};
    // Asking for help wins over the command that follows it: the usage is printed with status 0,
    // and status is not carried out.
    QTest::newRow("help before a command") << QStringList{"--host", "127.0.0.1", "-h", "status"};
}

void TestVeltraCli::helpOnStandardOutput()
{
    QFETCH(QStringList, arguments);
    const Run run = cli(arguments);
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.startsWith(QLatin1String("usage: veltra-cli")));
    QVERIFY(run.out.contains(QLatin1String("pulse MS")));
    QCOMPARE(run.err, QString());
}

void TestVeltraCli::listenPrintsEachDatagramOnALine()
{
    // A refused connection is a unit error too.
    UnitSimulator gone;
    QVERIFY(gone.start());
    const quint16 closedPort = gone.port();
    gone.stop();
    Run refused = cli({QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                       QString::number(closedPort), QStringLiteral("status")});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY(refused.err.startsWith(QStringLiteral("エラー：'")));
    QVERIFY(refused.err.contains(QLatin1String("(30001)")));

    const quint16 port = testsupport::freeUdpPort();
    QProcess listener;
    listener.start(QStringLiteral(VELTRA_CLI_PATH), {QStringLiteral("listen"), QStringLiteral("--port"), QString::number(port)});
    QVERIFY(listener.waitForStarted());
    // The datagrams may be sent only once the program has bound its port. UDP does not keep a
    // datagram for a socket that does not exist yet, so one sent too early would be lost and the
    // wait below would time out.
    QVERIFY(QTest::qWaitFor([&] { return listener.readAllStandardError().contains("listening"); }, 30000));

    m_sim.setEventTarget(QStringLiteral("127.0.0.1"), port);
    // Changing the input sends the first event by itself, which arrives as DI09 ON CNT=1. The next
    // call sends free text whose line feed has to be escaped, so that two datagrams still give
    // exactly two lines.
    m_sim.setInput(9, true);
    m_sim.sendEvent(QStringLiteral("two\nlines\x1b[2J"));
    m_sim.setEventTarget(QString(), 0);

    QString out;
    QVERIFY(QTest::qWaitFor([&] {
        // Output may arrive in pieces and each read removes what it returns, so the pieces are
        // collected until two lines are complete.
        out += QString::fromUtf8(listener.readAllStandardOutput());
        return out.count(QLatin1Char('\n')) >= 2;
    }, 5000));
    QCOMPARE(out, QStringLiteral("DI09 ON CNT=1\ntwo\\x0Alines\\x1B[2J\n"));

    // terminate() sends SIGTERM, which listen has to treat as a normal end with status 0 and not
    // die from.
    listener.terminate();
    QVERIFY(listener.waitForFinished(30000));
    QCOMPARE(listener.exitCode(), 0);
}

void TestVeltraCli::outputThatCannotBeWritten_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("output"); // "closed pipe" or a file
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");
    // A reader that went away (status | true): the command's own status, quietly.
    QTest::newRow("status, closed pipe") << QStringList{"status"} << "closed pipe" << 0 << "";
    QTest::newRow("json, closed pipe") << QStringList{"status", "--json"} << "closed pipe" << 0 << "";
    QTest::newRow("do, closed pipe") << QStringList{"do", "4", "off"} << "closed pipe" << 0 << "";
    QTest::newRow("unit error, closed pipe") << QStringList{"--port", "70000", "status"} << "closed pipe" << 1
                                             << "(30006)";
    // Output lost otherwise is not a success.
    QTest::newRow("status, full disk") << QStringList{"status"} << "/dev/full" << 1
                                       << "veltra-cli: cannot write: No space left on device";
}

void TestVeltraCli::outputThatCannotBeWritten()
{
    QFETCH(QStringList, command);
    QFETCH(QString, output);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);
    ClosedPipe pipe;
    QVERIFY(pipe.isValid());
    // The choice is made before the start, inside cli(). In either case nothing reaches the pipe
    // of QProcess, so run.out stays empty and is not checked.
    const Run run = cli(unitArgs(m_sim) + command, [&](QProcess &process) {
        if (output == QLatin1String("closed pipe"))
            pipe.attach(process);
        else
            process.setStandardOutputFile(output);
    });
    QCOMPARE(run.exitCode, exitCode);
    if (stderrHas.isEmpty())
        QCOMPARE(run.err, QString());
    else
        QVERIFY2(run.err.contains(stderrHas) && run.err.count(QLatin1Char('\n')) == 1, qPrintable(run.err));
}

void TestVeltraCli::listenEndsWhenItsReaderGoes()
{
    const quint16 port = testsupport::freeUdpPort();
    ClosedPipe pipe;
    QVERIFY(pipe.isValid());
    QProcess listener;
    pipe.attach(listener);
    listener.start(QStringLiteral(VELTRA_CLI_PATH), {QStringLiteral("listen"), QStringLiteral("--port"), QString::number(port)});
    QVERIFY(listener.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return listener.readAllStandardError().contains("listening"); }, 30000));
    // The program finds out that its reader is gone only when it writes. This datagram causes the
    // first write, which fails and has to end the program with status 0.
    testsupport::sendDatagram(port, "DI01 ON CNT=1");
    QVERIFY(listener.waitForFinished(30000));
    QCOMPARE(listener.exitStatus(), QProcess::NormalExit);
    QCOMPARE(listener.exitCode(), 0);
    // The wait above has already read the "listening" message, so what is left would be a
    // complaint about the closed pipe.
    QCOMPARE(listener.readAllStandardError(), QByteArray());
}

void TestVeltraCli::traceGoesToStandardError_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("outputLines");
    // The %1 is replaced by the simulator's port in the test. The expected lines are beginnings,
    // so those that end in "-> " leave the values read from the unit open.
    const QString connect = QStringLiteral("CONNECT 127.0.0.1:%1 -> ok");
    const QString identity = QStringLiteral("FC43 start=0 count=3 -> \"VELTRA VX-1610 1.00\"");
    QTest::newRow("status") << QStringList{"status"}
        << QStringList{connect, identity, "FC02 start=0 count=16 -> ", "FC04 start=0 count=32 -> ",
                       "FC01 start=0 count=10 -> "}
        << 43;
    QTest::newRow("do") << QStringList{"do", "5", "off"}
        << QStringList{connect, identity, "FC05 start=4 count=1 value=0 -> ok", "FC01 start=0 count=8 -> "}
        << 8;
}

void TestVeltraCli::traceGoesToStandardError()
{
    QFETCH(QStringList, command);
    QFETCH(QStringList, lines);
    QFETCH(int, outputLines);
    const Run run = cli(QStringList{QStringLiteral("--trace")} + unitArgs(m_sim) + command);
    QCOMPARE(run.exitCode, 0);
    // Standard output is the same as without the trace.
    QCOMPARE(run.out.count(QLatin1Char('\n')), outputLines);
    const QStringList got = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Equal counts show that each request is traced once and none besides, and they keep lines[i]
    // below within range.
    QCOMPARE(got.size(), lines.size());
    // A time with six decimals, the request with its result, and a duration in microseconds. The
    // capture holds the middle part, since the times differ from run to run.
    static const QRegularExpression shape(QStringLiteral("^\\d+\\.\\d{6} (.*) \\d+ us$"));
    for (qsizetype i = 0; i < got.size(); ++i) {
        const auto match = shape.match(got[i]);
        QVERIFY2(match.hasMatch(), qPrintable(got[i]));
        QVERIFY2(match.captured(1).startsWith(lines[i].arg(m_sim.port())), qPrintable(got[i]));
    }
}

void TestVeltraCli::listenOnAFreePortSaysWhich()
{
    QProcess listener;
    // With port 0 the system picks a free port, so the message on standard error is the one way
    // for a caller to learn which. The test reads the number from there and sends to it.
    listener.start(QStringLiteral(VELTRA_CLI_PATH), {QStringLiteral("listen"), QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY(listener.waitForStarted());
    static const QRegularExpression said(QStringLiteral("listening on UDP port (\\d+)"));
    QString err;
    QVERIFY(QTest::qWaitFor([&] {
        err += QString::fromUtf8(listener.readAllStandardError());
        return said.match(err).hasMatch();
    }, 5000));
    const quint16 port = quint16(said.match(err).captured(1).toUInt());
    QVERIFY(port != 0);
    testsupport::sendDatagram(port, "DI02 ON CNT=3");
    QString out;
    QVERIFY(QTest::qWaitFor([&] {
        out += QString::fromUtf8(listener.readAllStandardOutput());
        return out.contains(QLatin1Char('\n'));
    }, 5000));
    QCOMPARE(out, QStringLiteral("DI02 ON CNT=3\n"));
    listener.terminate();
    QVERIFY(listener.waitForFinished(30000));
}

void TestVeltraCli::closedStandardDescriptors_data()
{
    QTest::addColumn<int>("closed");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");
    // The report must not go into the unit's connection, which would take
    // the free descriptor 1, and losing it is not a success.
    QTest::newRow("standard output") << 1 << QStringList{"status"} << 1
                                     << "veltra-cli: cannot write: Bad file descriptor";
    QTest::newRow("standard output, json") << 1 << QStringList{"status", "--json"} << 1
                                           << "veltra-cli: cannot write: Bad file descriptor";
    // Nowhere to say more: the status is what it would have been.
    QTest::newRow("standard error") << 2 << QStringList{"status"} << 0 << "";
    QTest::newRow("standard error, unit error") << 2 << QStringList{"--port", "70000", "status"} << 1 << "";
    QTest::newRow("standard input") << 0 << QStringList{"status"} << 0 << "";
}

void TestVeltraCli::closedStandardDescriptors()
{
    QFETCH(int, closed);
    QFETCH(QStringList, command);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);
    const quint64 before = m_sim.requestCount();
    // The descriptor is closed in the child after QProcess has set it up, so the program starts
    // without it while the other two work as usual.
    const Run run = cli(unitArgs(m_sim) + command,
                        [closed](QProcess &process) { process.setChildProcessModifier([closed] { ::close(closed); }); });
    QCOMPARE(run.exitCode, exitCode);
    if (!stderrHas.isEmpty())
        QVERIFY2(run.err.contains(stderrHas), qPrintable(run.err));
    // The unit saw the identity read and the three reads, nothing else.
    if (exitCode == 0 || closed == 1)
        QCOMPARE(m_sim.requestCount() - before, quint64(4));
}

void TestVeltraCli::pulseSwitchesOnThenOff()
{
    Run run = cli(QStringList{QStringLiteral("--trace")} + unitArgs(m_sim)
                  << QStringLiteral("do") << QStringLiteral("3") << QStringLiteral("pulse") << QStringLiteral("100"));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(!m_sim.relay(3));
    // The relay is off before and after the pulse, so its final state does not prove that it was
    // ever on. The traced writes do: one with value 1, then one with value 0, both at start=2,
    // which is DO3 counted from 0.
    const QStringList writes = run.err.split(QLatin1Char('\n')).filter(QStringLiteral(" FC05 "));
    QCOMPARE(writes.size(), 2);
    QVERIFY2(writes[0].contains(QLatin1String("FC05 start=2 count=1 value=1 -> ok")), qPrintable(writes[0]));
    QVERIFY2(writes[1].contains(QLatin1String("FC05 start=2 count=1 value=0 -> ok")), qPrintable(writes[1]));
    // Both read-backs are printed: on, then off.
    const QStringList states = run.out.split(QLatin1Char('\n')).filter(QStringLiteral("DO3 "));
    QCOMPARE(states, (QStringList{"DO3 ON", "DO3 OFF"}));

    // An output that does not go on is reported, and the pulse ends there.
    m_sim.setRelayRefuses(4, true);
    run = cli(unitArgs(m_sim) << QStringLiteral("do") << QStringLiteral("4") << QStringLiteral("pulse")
                              << QStringLiteral("50"));
    m_sim.setRelayRefuses(4, false);
    QCOMPARE(run.exitCode, 1);
    // The comparison is exact, so no further message about switching off may follow.
    QCOMPARE(run.err, QStringLiteral("veltra-cli: DO4 is OFF after ON was asked\n"));
}

void TestVeltraCli::signalsDuringAPulse_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("group");
    QTest::addColumn<int>("pulseMs");
    QTest::addColumn<int>("exitCode");
    // A dropped terminal, quit, ^C and the service manager all cut the pulse
    // short with the output off; the stray signals change nothing.
    QTest::newRow("SIGHUP") << int(SIGHUP) << QStringLiteral("do") << 60000 << 3;
    QTest::newRow("SIGQUIT") << int(SIGQUIT) << QStringLiteral("do") << 60000 << 3;
    QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("do") << 60000 << 3;
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("do") << 60000 << 3;
    QTest::newRow("SIGHUP, do2") << int(SIGHUP) << QStringLiteral("do2") << 60000 << 3;
    QTest::newRow("SIGUSR1") << int(SIGUSR1) << QStringLiteral("do") << 600 << 0;
    QTest::newRow("SIGUSR2") << int(SIGUSR2) << QStringLiteral("do") << 600 << 0;
    QTest::newRow("SIGALRM") << int(SIGALRM) << QStringLiteral("do2") << 600 << 0;
}

void TestVeltraCli::signalsDuringAPulse()
{
    QFETCH(int, signal);
    QFETCH(QString, group);
    QFETCH(int, pulseMs);
    QFETCH(int, exitCode);
    const bool tr = group == QLatin1String("do2");
    const auto isOn = [&] { return tr ? m_sim.tr(1) : m_sim.relay(5); };
    QProcess process;
    // cli() cannot be used here because it returns only after the program has ended, and the
    // signal has to be sent while it runs.
    process.start(QStringLiteral(VELTRA_CLI_PATH), unitArgs(m_sim) << group << (tr ? QStringLiteral("1") : QStringLiteral("5"))
                                                                    << QStringLiteral("pulse") << QString::number(pulseMs));
    // The signal is sent only once the unit shows the output on. Sent earlier, it could arrive
    // before the program has switched anything, and there would be no pulse to cut.
    QTRY_VERIFY(isOn());
    ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(pulseMs + 10000));
    // The default action of each of these signals ends the process, which QProcess reports as a
    // crash. A normal exit therefore proves that the program handled or ignored the signal.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    // Asked of the simulator, not taken from the program's text: the output must really be off by
    // the time the program has ended.
    QVERIFY(!isOn());
    const QString name = tr ? QStringLiteral("TR1") : QStringLiteral("DO5");
    const QStringList states = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n')).filter(name + ' ');
    QCOMPARE(states, (QStringList{name + " ON", name + " OFF"}));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(err, exitCode == 3 ? QStringLiteral("veltra-cli: pulse cut short by a signal; switched off\n") : QString());
}

// The class with Q_OBJECT is declared in a .cpp file, so the code that moc generates for it has to
// be included after it.
VELTRA_GUILESS_TEST_MAIN(TestVeltraCli)
#include "tst_veltracli.moc"
