// The unit simulator: its map as an independent Modbus client (mbpoll) sees
// it, its counters and event datagrams, its console and its program.

#include "guardedtest.h"
#include "loopbacksocket.h"
#include "modbusveltra.h"
#include "numberederror.h"
#include "unitcommands.h"
#include "unitsimulator.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace {

// A UDP socket on a free loopback port that collects event datagrams.
class EventSink
{
public:
    EventSink()
    {
        m_fd = testsupport::boundLoopbackSocket(SOCK_DGRAM, m_port);
    }
    ~EventSink() { ::close(m_fd); }
    quint16 port() const { return m_port; }

    // Every datagram that arrives within the wait, in order.
    QStringList take(int waitMs = 200)
    {
        QStringList texts;
        pollfd p{m_fd, POLLIN, 0};
        while (::poll(&p, 1, waitMs) > 0) {
            char buffer[512];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            texts << QString::fromUtf8(buffer, int(n));
            waitMs = 50;
        }
        return texts;
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// Runs mbpoll once against the simulator; returns reference -> value.
QMap<int, qint64> mbpoll(quint16 port, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("/usr/bin/mbpoll"),
                  QStringList{QStringLiteral("-1"), QStringLiteral("-0"), QStringLiteral("-p"),
                              QString::number(port)}
                      + arguments + QStringList{QStringLiteral("127.0.0.1")});
    if (!process.waitForFinished(5000) || process.exitCode() != 0)
        return {};
    QMap<int, qint64> values;
    static const QRegularExpression line(QStringLiteral("^\\[(\\d+)\\]:\\s+(-?\\d+)\\s*$"),
                                         QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(QString::fromUtf8(process.readAllStandardOutput())); it.hasNext();) {
        const auto match = it.next();
        values.insert(match.captured(1).toInt(), match.captured(2).toLongLong());
    }
    return values;
}

// A client that sends read requests as fast as the simulator takes them and
// never reads an answer. Returns its socket once the simulator has stopped
// taking requests (its answers fill the connection), or -1.
int floodUntilStalled(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096; // fills sooner
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in address = testsupport::loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // FC04, 32 registers from 0: 12 bytes asked, 73 answered.
    QByteArray requests;
    for (int i = 0; i < 512; ++i)
        requests.append("\x00\x01\x00\x00\x00\x06\x01\x04\x00\x00\x00\x20", 12);
    qint64 sent = 0;
    while (sent < (qint64(256) << 20)) {
        const ssize_t n = ::send(fd, requests.constData(), size_t(requests.size()), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            break;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0)
            return fd; // nothing taken for 300 ms: stalled
    }
    ::close(fd);
    return -1;
}

} // namespace

class TestUnitSim : public QObject
{
    Q_OBJECT

private slots:
    void mbpollSeesTheMap();
    void countersAndEvents();
    void severalClientsAtOnce();
    void clientThatNeverReadsStallsNoOne();
    void consoleCommands_data();
    void consoleCommands();
    void programRunsAndEndsCleanly();
    void logNamesEachRequestServed();
};

void TestUnitSim::mbpollSeesTheMap()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/mbpoll")))
        QSKIP("mbpoll is not installed (scripts/install-deps installs it)");
    UnitSimulator sim;
    QVERIFY(sim.start());
    for (int n : {2, 9, 16})
        sim.setInput(n, true);
    sim.setCounter(1, -5);
    sim.setCounter(5, 2147483647);
    sim.setCounter(16, 70000);
    sim.setRelay(8, true);
    sim.setTr(1, true);

    const auto inputs = mbpoll(sim.port(), {QStringLiteral("-t1"), QStringLiteral("-r0"), QStringLiteral("-c16")});
    QCOMPARE(inputs.size(), 16);
    for (int n = 1; n <= 16; ++n)
        QCOMPARE(inputs.value(n - 1), qint64(sim.input(n)));

    const auto counters = mbpoll(sim.port(), {QStringLiteral("-t3:int"), QStringLiteral("-B"),
                                              QStringLiteral("-r0"), QStringLiteral("-c16")});
    QCOMPARE(counters.size(), 16);
    for (int n = 1; n <= 16; ++n)
        QCOMPARE(counters.value(2 * (n - 1)), qint64(sim.counter(n)));

    const auto coils = mbpoll(sim.port(), {QStringLiteral("-t0"), QStringLiteral("-r0"), QStringLiteral("-c10")});
    QCOMPARE(coils.size(), 10);
    for (int n = 1; n <= 8; ++n)
        QCOMPARE(coils.value(n - 1), qint64(sim.relay(n)));
    QCOMPARE(coils.value(8), 1);
    QCOMPARE(coils.value(9), 0);

    // A write of coil 4 is relay output 5.
    QProcess write;
    write.start(QStringLiteral("/usr/bin/mbpoll"),
                {QStringLiteral("-0"), QStringLiteral("-p"), QString::number(sim.port()), QStringLiteral("-t0"),
                 QStringLiteral("-r4"), QStringLiteral("127.0.0.1"), QStringLiteral("1")});
    QVERIFY(write.waitForFinished(5000));
    QCOMPARE(write.exitCode(), 0);
    QCOMPARE(sim.relay(5), true);
}

void TestUnitSim::countersAndEvents()
{
    EventSink sink;
    UnitSimulator sim;
    sim.setEventTarget(QStringLiteral("127.0.0.1"), sink.port());
    sim.setInput(3, true);
    sim.setInput(3, true); // no change, no event
    sim.setInput(3, false);
    sim.pulseInput(12, 2);
    sim.setCounter(4, 2147483647);
    sim.setInput(4, true); // a 32-bit counter wraps
    QCOMPARE(sink.take(),
             (QStringList{QStringLiteral("DI03 ON CNT=1"), QStringLiteral("DI03 OFF CNT=1"),
                          QStringLiteral("DI12 ON CNT=1"), QStringLiteral("DI12 OFF CNT=1"),
                          QStringLiteral("DI12 ON CNT=2"), QStringLiteral("DI12 OFF CNT=2"),
                          QStringLiteral("DI04 ON CNT=-2147483648")}));
    QCOMPARE(sim.counter(3), 1);
    QCOMPARE(sim.counter(12), 2);

    // A pulse on an input that is on counts too, and leaves it on.
    sim.pulseInput(4, 1);
    QCOMPARE(sim.input(4), true);
    QCOMPARE(sim.counter(4), -2147483647);
    sink.take();

    sim.sendEvent(QStringLiteral("ALARM 1"));
    QCOMPARE(sink.take(), QStringList{QStringLiteral("ALARM 1")});
}

void TestUnitSim::severalClientsAtOnce()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    sim.setInput(6, true);
    VELTRALib::ModbusVeltra a;
    VELTRALib::ModbusVeltra b;
    for (auto *unit : {&a, &b}) {
        unit->HostIP(QStringLiteral("127.0.0.1"));
        unit->RemotePort(sim.port());
        unit->TimeOut(2000);
        unit->GetStatus();
    }
    QCOMPARE(sim.connectionCount(), 2);
    VELTRALib::RelayRequests on{1, -1, -1, -1, -1, -1, -1, -1};
    a.SetDo(on);
    b.GetStatus();
    QCOMPARE(b.GetDo(1).toInt(), 1);
    QCOMPARE(a.GetDi(6).toInt(), 1);
}

void TestUnitSim::clientThatNeverReadsStallsNoOne()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    sim.setInput(5, true);
    const int flood = floodUntilStalled(sim.port());
    QVERIFY(flood >= 0);

    VELTRALib::ModbusVeltra other;
    other.HostIP(QStringLiteral("127.0.0.1"));
    other.RemotePort(sim.port());
    other.TimeOut(1000);
    QString failure;
    try {
        other.GetStatus();
        if (other.GetDi(5).toInt() != 1)
            failure = QStringLiteral("DI5 read as off");
    } catch (const NumberedError &error) {
        failure = error.description();
    }

    // Bounded, so that a simulator that hangs fails the test instead; closing
    // the flooding client frees it for the cleanup.
    auto stopped = std::async(std::launch::async, [&] { sim.stop(); });
    const bool stopReturned = stopped.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    ::close(flood);
    stopped.wait();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(stopReturned);
}

void TestUnitSim::consoleCommands_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("state"); // a "status" word expected afterwards
    QTest::newRow("input on") << "di 3 on" << true << "DI03=ON";
    QTest::newRow("pulse") << "pulse 2 3" << true << "CNT02=3";
    QTest::newRow("counter") << "counter 16 -5" << true << "CNT16=-5";
    QTest::newRow("relay") << "do 8 on" << true << "DO8=ON";
    QTest::newRow("tr") << "tr 2 on" << true << "TR2=ON";
    QTest::newRow("refuse") << "refuse tr 2 on" << true << "";
    QTest::newRow("input 17") << "di 17 on" << false << "";
    QTest::newRow("input maybe") << "di 1 maybe" << false << "";
    QTest::newRow("counter too big") << "counter 1 2147483648" << false << "";
    QTest::newRow("refuse unknown group") << "refuse xx 1 on" << false << "";
    QTest::newRow("delay negative") << "delay -1" << false << "";
    QTest::newRow("unknown") << "frobnicate" << false << "";
    QTest::newRow("event without text") << "event" << false << "";
    QTest::newRow("empty line") << "   " << true << "";
}

void TestUnitSim::consoleCommands()
{
    QFETCH(QString, line);
    QFETCH(bool, ok);
    QFETCH(QString, state);
    UnitSimulator sim;
    const auto result = unitsim::runCommand(sim, line);
    QCOMPARE(result.ok, ok);
    QCOMPARE(result.quit, false);
    if (!ok)
        QVERIFY(result.output.contains(QLatin1String("error")));
    if (!state.isEmpty())
        QVERIFY2(unitsim::runCommand(sim, QStringLiteral("status")).output.split(QRegularExpression(QStringLiteral("\\s"))).contains(state),
                 qPrintable(state));
}

void TestUnitSim::programRunsAndEndsCleanly()
{
    // Port 0: the program picks a free one and says which.
    QProcess unit;
    unit.start(QStringLiteral(VELTRA_UNITSIM_PATH),
               {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--events"),
                QStringLiteral("127.0.0.1:9"), QStringLiteral("--identity"), QStringLiteral("ACME,IO,9.9")});
    QVERIFY(unit.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return unit.readAllStandardError().size() > 0 || unit.state() != QProcess::Running; }, 5000));
    unit.write("help\ndi 1 on\ndelay 0\nstatus\n");
    QString out;
    QVERIFY(QTest::qWaitFor([&] {
        out += QString::fromUtf8(unit.readAllStandardOutput());
        return out.contains(QLatin1String("connections="));
    }, 5000));
    for (const char *command : {"di", "pulse", "event", "refuse", "delay", "silent", "drop", "identity", "quit"})
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("^%1 ").arg(QLatin1String(command)),
                                                 QRegularExpression::MultilineOption)),
                 command);
    QVERIFY(out.contains(QLatin1String("DI01=ON")));

    // SIGTERM ends it cleanly.
    unit.terminate();
    QVERIFY(unit.waitForFinished(5000));
    QCOMPARE(unit.exitStatus(), QProcess::NormalExit);
    QCOMPARE(unit.exitCode(), 0);

    // quit ends it too; a bad option is a usage error.
    QProcess second;
    second.start(QStringLiteral(VELTRA_UNITSIM_PATH), {QStringLiteral("--port"), QStringLiteral("0")});
    second.write("quit\n");
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitCode(), 0);
    QProcess bad;
    bad.start(QStringLiteral(VELTRA_UNITSIM_PATH), {QStringLiteral("--port"), QStringLiteral("x")});
    QVERIFY(bad.waitForFinished(5000));
    QCOMPARE(bad.exitCode(), 2);
}

void TestUnitSim::logNamesEachRequestServed()
{
    QProcess unit;
    unit.start(QStringLiteral(VELTRA_UNITSIM_PATH), {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--events"),
                                                    QStringLiteral("127.0.0.1:9"), QStringLiteral("--log")});
    QString err;
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1 port (\\d+)\n"));
    QRegularExpressionMatch match;
    QVERIFY(QTest::qWaitFor([&] {
        err += QString::fromLocal8Bit(unit.readAllStandardError());
        match = listening.match(err);
        return match.hasMatch();
    }, 5000));
    const quint16 port = quint16(match.captured(1).toUInt());
    unit.write("di 2 on\nrefuse do 3 on\nstatus\n");

    VELTRALib::ModbusVeltra veltra;
    veltra.HostIP(QStringLiteral("127.0.0.1"));
    veltra.RemotePort(port);
    veltra.TimeOut(2000);
    QByteArray out;
    QVERIFY(QTest::qWaitFor([&] { return (out += unit.readAllStandardOutput()).contains("connections="); }, 5000));
    veltra.GetStatus();
    VELTRALib::RelayRequests block{-1, -1, 1, -1, -1, -1, -1, -1};
    veltra.SetDo(block);
    // Past the end of the inputs: the exception is what was answered.
    QVERIFY(!mbpoll(port, {QStringLiteral("-t1"), QStringLiteral("-r10"), QStringLiteral("-c10")}).size());

    QStringList lines;
    QVERIFY(QTest::qWaitFor([&] {
        err += QString::fromLocal8Bit(unit.readAllStandardError());
        lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1);
        return lines.size() >= 7;
    }, 5000));
    unit.terminate();
    QVERIFY(unit.waitForFinished(5000));
    const QStringList expected = {
        "FC43 start=0 count=3 -> \"VELTRA VX-1610 1.00\"",
        "FC02 start=0 count=16 -> 0100000000000000",
        "FC04 start=0 count=32 -> 0 0 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
        "FC01 start=0 count=10 -> 0000000000",
        "FC05 start=2 count=1 value=1 -> ok, holds 0",
        "FC01 start=0 count=8 -> 00000000",
        "FC02 start=10 count=10 -> exception 2",
    };
    QCOMPARE(lines.size(), expected.size());
    static const QRegularExpression client(QStringLiteral("^127\\.0\\.0\\.1:\\d+ (.*)$"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const auto line = client.match(lines[i]);
        QVERIFY2(line.hasMatch(), qPrintable(lines[i]));
        QCOMPARE(line.captured(1), expected[i]);
    }
}

VELTRA_GUILESS_TEST_MAIN(TestUnitSim)
#include "tst_unitsim.moc"
