// The unit simulator: its map as an independent Modbus client (mbpoll) sees
// it, its counters and event datagrams, its console and its program.

#include "consoleinput.h"
#include "guardedtest.h"
#include "loopbacksocket.h"
#include "modbusveltra.h"
#include "numberederror.h"
#include "unitcommands.h"
#include "unitsimulator.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A UDP socket on a free loopback port that collects event datagrams.
class EventSink
{
public:
    EventSink()
    {
        // m_port is still 0 from its initializer here, so the helper picks a free port and writes
        // its number back through the reference.
        m_fd = testsupport::boundLoopbackSocket(SOCK_DGRAM, m_port);
    }
    ~EventSink() { ::close(m_fd); }
    quint16 port() const { return m_port; }

    // Every datagram that arrives within the wait, in order.
    QStringList take(int waitMs = 200)
    {
        QStringList texts;
        pollfd p{m_fd, POLLIN, 0};
        // The full wait applies to the first datagram; after that, 50 ms of quiet ends the
        // collection. A call that finds nothing therefore takes the whole waitMs, and one that
        // finds something returns soon after the last datagram.
        while (::poll(&p, 1, waitMs) > 0) {
            char buffer[512];
            // One recv takes one datagram, so each list entry is one event. Text beyond the
            // 512-byte buffer would be cut off.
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
    // -1 polls once instead of repeating, and -0 makes references start at 0 as they do in the
    // PDU. The host comes last, after the caller's options.
    QProcess process;
    process.start(QStringLiteral("/usr/bin/mbpoll"),
                  QStringList{QStringLiteral("-1"), QStringLiteral("-0"), QStringLiteral("-p"),
                              QString::number(port)}
                      + arguments + QStringList{QStringLiteral("127.0.0.1")});
    // An empty map stands for a time-out and for a non-zero exit alike, so callers check the size
    // before they look at values.
    if (!process.waitForFinished(5000) || process.exitCode() != 0)
        return {};
    QMap<int, qint64> values;
    // A result line looks like "[4]: 70000" and becomes values[4] = 70000. The multiline option
    // lets ^ and $ match at each line, so mbpoll's banner and other text are passed over.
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
    // The receive buffer size has to be set before connect to count for the connection's window.
    // With little room here, the simulator's unread answers back up sooner.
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
    // 512 requests of 12 bytes make a batch of 6144 bytes for one send call. Each asks for 64
    // bytes of registers, and with 7 bytes of header and 2 of PDU start the answer comes to 73.
    for (int i = 0; i < 512; ++i)
        requests.append("\x00\x01\x00\x00\x00\x06\x01\x04\x00\x00\x00\x20", 12);
    qint64 sent = 0;
    // The cap of 256 MiB ends the loop against a simulator that never stops taking requests, for
    // instance one that drops its answers; that case returns -1.
    while (sent < (qint64(256) << 20)) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE would end the whole test program.
        const ssize_t n = ::send(fd, requests.constData(), size_t(requests.size()), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        // EAGAIN just means the send buffer is full, and the poll below then waits for room.
        // Another error means the connection is gone.
        if (n < 0 && errno != EAGAIN)
            break;
        pollfd p{fd, POLLOUT, 0};
        // The socket is returned open because the stall lasts just as long as it exists; the
        // caller has to close it.
        if (::poll(&p, 1, 300) == 0)
            return fd; // nothing taken for 300 ms: stalled
    }
    ::close(fd);
    return -1;
}

// A plain Modbus/TCP client on 127.0.0.1 that sends what it is given.
class RawClient
{
public:
    // A failed connect leaves m_fd at -1. The constructor cannot report it otherwise, so tests
    // check isConnected or see the later calls fail.
    explicit RawClient(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = testsupport::loopbackAddress(port);
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isConnected() const { return m_fd >= 0; }

    // The leading :: picks the system call; without it the name would find this method itself.
    void send(const QByteArray &bytes) { ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL); }

    // One request to unit 1; the PDU of its answer, empty when none comes
    // within the wait.
    QByteArray ask(const QByteArray &pdu, int waitMs = 2000)
    {
        // The counter is raised before use, so the first request on a connection carries
        // transaction 1. The expected log text "transaction id 0 for 1" depends on that.
        ++m_transaction;
        QByteArray frame;
        // Three 16-bit fields, high byte first: transaction, protocol 0, and a length that counts
        // the unit byte too. A first request with a 5-byte PDU starts 00 01 00 00 00 06.
        for (int field : {int(m_transaction), 0, int(pdu.size() + 1)})
            frame.append(char(field >> 8)).append(char(field & 0xff));
        send(frame + char(1) + pdu);
        // Seven bytes include the unit id. Neither it nor the transaction is compared with the
        // request, so answers spoiled by the wrongunit and staletid faults still give their PDU to
        // the test.
        QByteArray header = receive(7, waitMs);
        if (header.size() < 7)
            return {};
        // The casts to uchar keep a byte of 0x80 or more from being extended to a negative int.
        // The unit byte has been read already, hence length - 1 below: length 4 leaves a 3-byte
        // PDU.
        const int length = (uchar(header[4]) << 8) | uchar(header[5]);
        return receive(length - 1, waitMs);
    }

    // True when the simulator closes the connection within the wait.
    bool closedByPeer(int waitMs)
    {
        // recv gives 0 when the peer has closed in good order. A time-out, an error or a byte that
        // arrives instead all give false, and such a byte is consumed.
        pollfd p{m_fd, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, waitMs) > 0 && ::recv(m_fd, &byte, 1, 0) == 0;
    }

private:
    QByteArray receive(int length, int waitMs)
    {
        // The wait applies to each piece, not to the whole. On a time-out or a closed connection
        // the bytes so far are returned, so a result shorter than length is how callers notice.
        QByteArray bytes;
        while (bytes.size() < length) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0)
                break;
            char buffer[300];
            // Asking for no more than is missing leaves the bytes of a following frame in the
            // socket for the next call.
            const ssize_t n = ::recv(m_fd, buffer, size_t(qMin<qsizetype>(sizeof buffer, length - bytes.size())), 0);
            if (n <= 0)
                break;
            bytes.append(buffer, n);
        }
        return bytes;
    }

    int m_fd = -1;
    quint16 m_transaction = 0;
};

// Log lines of an in-process simulator, as they come from its threads.
class LogLines
{
public:
    // The returned function keeps a pointer to this object, so the object must outlive the
    // simulator that logs through it. The tests declare it before the simulator, because locals
    // are destroyed in reverse order.
    std::function<void(const QString &)> sink()
    {
        return [this](const QString &line) {
            std::lock_guard lock(m_mutex);
            m_lines << line;
        };
    }
    // A copy is returned, so the caller can go through it while the simulator's threads add more
    // lines.
    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool waitFor(const QString &text) const
    {
        // The condition is checked again and again while events are processed. The lines are
        // joined first, so the text looked for may be any part of a line.
        return QTest::qWaitFor([&] { return lines().join(QLatin1Char('\n')).contains(text); }, 30000);
    }

private:
    // Mutable so that the const readers can lock it too; it guards m_lines, which the simulator's
    // threads and the test thread share.
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

// The CPU time a process has used so far, from /proc, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The command name may hold spaces and parentheses itself, so splitting starts after the last
    // ')'. The first entry is then field 3, and field n sits at index n - 3: 14 and 15 at 11 and
    // 12.
    const QByteArray text = stat.readAll();
    // After the command in parentheses: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

// Starts the program on a free port and returns the port, or 0.
quint16 startProgram(QProcess &unit, const QStringList &arguments, QString *err)
{
    unit.start(QStringLiteral(VELTRA_UNITSIM_PATH),
               QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--events"),
                           QStringLiteral("127.0.0.1:9")}
                   + arguments);
    // The newline is part of the pattern because output arrives in pieces: without it, "port 41"
    // from a half-read "port 41873" would match as a whole number.
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1 port (\\d+)\n"));
    QRegularExpressionMatch match;
    const bool started = QTest::qWaitFor([&] {
        *err += QString::fromLocal8Bit(unit.readAllStandardError());
        match = listening.match(*err);
        // A program that has ended stops the wait at once instead of using up the 5 seconds; the
        // missing match then gives port 0.
        return match.hasMatch() || unit.state() == QProcess::NotRunning;
    }, 5000);
    return started && match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
}

} // namespace

// Some tests hold a UnitSimulator in this process, set its state directly and compare through a
// client. Others run the built program and reach it through its options, its standard input and
// its output. Client errors arrive as NumberedError exceptions, which the tests that expect or
// tolerate them catch.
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
    void eventsGoToEveryTarget();
    void logNamesEachRequestServed();
    void answersAndLogFromTheBytesSent_data();
    void answersAndLogFromTheBytesSent();
    void badCountsSlowNoOne();
    void limitsCloseConnections();
    void idleWhileDescriptorsRunOut();
    void rebootComesBackFresh();
    void faultCatalogue_data();
    void faultCatalogue();
    void programFaultOptionsAndLongLines();
    void consoleInput_data();
    void consoleInput();
};

void TestUnitSim::mbpollSeesTheMap()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/mbpoll")))
        QSKIP("mbpoll is not installed (scripts/install-deps installs it)");
    UnitSimulator sim;
    QVERIFY(sim.start());
    // Inputs 2, 9 and 16 put set bits in both bytes of the answer, including the very last one.
    for (int n : {2, 9, 16})
        sim.setInput(n, true);
    // A negative value, the largest 32-bit value and one just over 16 bits: each needs both
    // registers of its counter to be right.
    sim.setCounter(1, -5);
    sim.setCounter(5, 2147483647);
    sim.setCounter(16, 70000);
    sim.setRelay(8, true);
    sim.setTr(1, true);

    const auto inputs = mbpoll(sim.port(), {QStringLiteral("-t1"), QStringLiteral("-r0"), QStringLiteral("-c16")});
    QCOMPARE(inputs.size(), 16);
    // The simulator numbers its inputs from 1 and mbpoll's references start at 0, hence n - 1.
    for (int n = 1; n <= 16; ++n)
        QCOMPARE(inputs.value(n - 1), qint64(sim.input(n)));

    // -t3:int reads input registers in pairs as 32-bit integers, and -B says the high word comes
    // first. Counter n therefore starts at reference 2 * (n - 1), so counter 16 is found at 30.
    const auto counters = mbpoll(sim.port(), {QStringLiteral("-t3:int"), QStringLiteral("-B"),
                                              QStringLiteral("-r0"), QStringLiteral("-c16")});
    QCOMPARE(counters.size(), 16);
    for (int n = 1; n <= 16; ++n)
        QCOMPARE(counters.value(2 * (n - 1)), qint64(sim.counter(n)));

    const auto coils = mbpoll(sim.port(), {QStringLiteral("-t0"), QStringLiteral("-r0"), QStringLiteral("-c10")});
    QCOMPARE(coils.size(), 10);
    for (int n = 1; n <= 8; ++n)
        QCOMPARE(coils.value(n - 1), qint64(sim.relay(n)));
    // References 8 and 9 follow the eight relays and are TR 1, switched on above, and TR 2, left
    // off.
    QCOMPARE(coils.value(8), 1);
    QCOMPARE(coils.value(9), 0);

    // A write of coil 4 is relay output 5.
    QProcess write;
    // A value after the host makes mbpoll write instead of read.
    write.start(QStringLiteral("/usr/bin/mbpoll"),
                {QStringLiteral("-0"), QStringLiteral("-p"), QString::number(sim.port()), QStringLiteral("-t0"),
                 QStringLiteral("-r4"), QStringLiteral("127.0.0.1"), QStringLiteral("1")});
    QVERIFY(write.waitForFinished(30000));
    QCOMPARE(write.exitCode(), 0);
    QCOMPARE(sim.relay(5), true);
}

void TestUnitSim::countersAndEvents()
{
    EventSink sink;
    UnitSimulator sim;
    // The simulator is never started here: inputs, counters and events work without its Modbus
    // server. The target has to be set before the first change, or that event would miss the sink.
    sim.setEventTarget(QStringLiteral("127.0.0.1"), sink.port());
    sim.setInput(3, true);
    sim.setInput(3, true); // no change, no event
    sim.setInput(3, false);
    // Two pulses give four events, on and off twice, and the count rises with the on edge alone.
    sim.pulseInput(12, 2);
    // Setting a counter sends no event; the next datagram expected is the one for input 4. One
    // more on edge takes 2147483647 to -2147483648.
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
    // Takes away the datagrams of the pulse just sent, so that the next check sees "ALARM 1"
    // alone.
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
        // The first request opens the connection, and it stays open afterwards, so two clients
        // make a connection count of 2.
        unit->GetStatus();
    }
    QCOMPARE(sim.connectionCount(), 2);
    // A 1 switches the relay on and a -1 leaves it out of the request. Relay 1 is written through
    // a, and b then has to see it.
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
    // From here until its close, the flooding socket keeps one connection stuck with answers
    // nobody reads.
    const int flood = floodUntilStalled(sim.port());
    QVERIFY(flood >= 0);

    VELTRALib::ModbusVeltra other;
    other.HostIP(QStringLiteral("127.0.0.1"));
    other.RemotePort(sim.port());
    other.TimeOut(1000);
    QString failure;
    // The result is kept in a string and checked at the end. A failing QVERIFY returns from the
    // function at once, which would skip closing the flooding socket.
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
    // The lambda uses sim by reference, so the stop has to be over before this function can
    // return.
    stopped.wait();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(stopReturned);
}

void TestUnitSim::consoleCommands_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ok");
    // An empty state means that just the result of the command is checked.
    QTest::addColumn<QString>("state"); // a "status" word expected afterwards
    QTest::newRow("input on") << "di 3 on" << true << "DI03=ON";
    QTest::newRow("pulse") << "pulse 2 3" << true << "CNT02=3";
    QTest::newRow("counter") << "counter 16 -5" << true << "CNT16=-5";
    QTest::newRow("relay") << "do 8 on" << true << "DO8=ON";
    QTest::newRow("tr") << "tr 2 on" << true << "TR2=ON";
    QTest::newRow("refuse") << "refuse tr 2 on" << true << "";
    QTest::newRow("input 17") << "di 17 on" << false << "";
    QTest::newRow("input maybe") << "di 1 maybe" << false << "";
    // 2147483647 is the largest 32-bit value. One more must be refused, not wrapped round to a
    // negative count.
    QTest::newRow("counter too big") << "counter 1 2147483648" << false << "";
    QTest::newRow("refuse unknown group") << "refuse xx 1 on" << false << "";
    QTest::newRow("delay negative") << "delay -1" << false << "";
    QTest::newRow("unknown") << "frobnicate" << false << "";
    QTest::newRow("event without text") << "event" << false << "";
    // Blank input counts as success, so pressing Enter at the console brings no error.
    QTest::newRow("empty line") << "   " << true << "";
}

void TestUnitSim::consoleCommands()
{
    QFETCH(QString, line);
    QFETCH(bool, ok);
    QFETCH(QString, state);
    UnitSimulator sim;
    // The commands are run on a simulator that was not started, since they act on its state and
    // need no connection.
    const auto result = unitsim::runCommand(sim, line);
    QCOMPARE(result.ok, ok);
    QCOMPARE(result.quit, false);
    if (!ok)
        QVERIFY(result.output.contains(QLatin1String("error")));
    // The status text is cut at white space and compared word by word, so "CNT02=3" cannot be
    // satisfied by "CNT02=30".
    if (!state.isEmpty())
        QVERIFY2(unitsim::runCommand(sim, QStringLiteral("status")).output.split(QRegularExpression(QStringLiteral("\\s"))).contains(state),
                 qPrintable(state));
}

void TestUnitSim::eventsGoToEveryTarget()
{
    // The monitor and a watch beside it each get every datagram.
    EventSink monitor;
    EventSink watch;
    QProcess unit;
    // --events is given twice, and each use adds a target; a later one does not replace an earlier
    // one.
    unit.start(QStringLiteral(VELTRA_UNITSIM_PATH),
               {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--events"),
                QStringLiteral("127.0.0.1:%1").arg(monitor.port()), QStringLiteral("--events"),
                QStringLiteral("127.0.0.1:%1").arg(watch.port())});
    QVERIFY(unit.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return unit.readAllStandardError().contains("listening"); }, 30000));
    unit.write("di 2 on\n");
    QVERIFY(unit.waitForBytesWritten(5000));
    QCOMPARE(monitor.take(2000), QStringList{QStringLiteral("DI02 ON CNT=1")});
    // This datagram waits in its own socket's buffer while the monitor's is being read, so taking
    // them one after the other loses nothing.
    QCOMPARE(watch.take(2000), QStringList{QStringLiteral("DI02 ON CNT=1")});
    unit.terminate();
    QVERIFY(unit.waitForFinished(30000));
}

void TestUnitSim::programRunsAndEndsCleanly()
{
    // Port 0: the program picks a free one and says which.
    QProcess unit;
    unit.start(QStringLiteral(VELTRA_UNITSIM_PATH),
               {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--events"),
                QStringLiteral("127.0.0.1:9"), QStringLiteral("--identity"), QStringLiteral("ACME,IO,9.9")});
    QVERIFY(unit.waitForStarted());
    // An early exit ends this wait as well, so a program that cannot start does not cost the full
    // 30 seconds.
    QVERIFY(QTest::qWaitFor([&] { return unit.readAllStandardError().size() > 0 || unit.state() != QProcess::Running; }, 30000));
    // status comes last, so its "connections=" word, awaited below, shows that the commands before
    // it have been handled.
    unit.write("help\ndi 1 on\ndelay 0\nstatus\n");
    QString out;
    QVERIFY(QTest::qWaitFor([&] {
        out += QString::fromUtf8(unit.readAllStandardOutput());
        return out.contains(QLatin1String("connections="));
    }, 5000));
    // Each name must begin a line and be followed by a space, as in the help list. The same word
    // inside another command's description does not count.
    for (const char *command : {"di", "pulse", "event", "refuse", "delay", "silent", "drop", "identity", "quit"})
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("^%1 ").arg(QLatin1String(command)),
                                                 QRegularExpression::MultilineOption)),
                 command);
    QVERIFY(out.contains(QLatin1String("DI01=ON")));

    // SIGTERM ends it cleanly.
    unit.terminate();
    QVERIFY(unit.waitForFinished(30000));
    // A process ended by the signal itself would report a crash exit. A normal exit with code 0
    // means the program caught the signal and left by its own way.
    QCOMPARE(unit.exitStatus(), QProcess::NormalExit);
    QCOMPARE(unit.exitCode(), 0);

    // quit ends it too; a bad option is a usage error.
    QProcess second;
    second.start(QStringLiteral(VELTRA_UNITSIM_PATH), {QStringLiteral("--port"), QStringLiteral("0")});
    second.write("quit\n");
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 0);
    QProcess bad;
    bad.start(QStringLiteral(VELTRA_UNITSIM_PATH), {QStringLiteral("--port"), QStringLiteral("x")});
    QVERIFY(bad.waitForFinished(30000));
    // Exit code 2 marks a usage error, which keeps it apart from the clean end with 0.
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
    // The answer to status shows that the input and the refusal before it have taken effect.
    // Requests sent earlier could be logged with the old state.
    QVERIFY(QTest::qWaitFor([&] { return (out += unit.readAllStandardOutput()).contains("connections="); }, 30000));
    // This one call makes the first four log lines: identity, inputs, counters and coils. SetDo
    // adds a write of coil 2 and a read of the relays, and mbpoll the last line, seven in all.
    veltra.GetStatus();
    VELTRALib::RelayRequests block{-1, -1, 1, -1, -1, -1, -1, -1};
    veltra.SetDo(block);
    // Past the end of the inputs: the exception is what was answered.
    QVERIFY(!mbpoll(port, {QStringLiteral("-t1"), QStringLiteral("-r10"), QStringLiteral("-c10")}).size());

    QStringList lines;
    QVERIFY(QTest::qWaitFor([&] {
        err += QString::fromLocal8Bit(unit.readAllStandardError());
        // The list is rebuilt from the whole text on each pass, and mid(1) drops the "listening"
        // line.
        lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1);
        return lines.size() >= 7;
    }, 5000));
    unit.terminate();
    QVERIFY(unit.waitForFinished(30000));
    // Switching DI2 on counted once, so counter 2 is 1 and its low register, number 3, shows it.
    // Relay 3 refuses, hence "holds 0" after a write of 1.
    const QStringList expected = {
        "FC43 start=0 count=3 -> \"VELTRA VX-1610 1.00\"",
        "FC02 start=0 count=16 -> 0100000000000000",
        "FC04 start=0 count=32 -> 0 0 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
        "FC01 start=0 count=10 -> 0000000000",
        "FC05 start=2 count=1 value=1 -> ok, holds 0",
        "FC01 start=0 count=8 -> 00000000",
        "FC02 start=10 count=10 -> exception 2",
    };
    // The wait stops at seven or more, so the exact comparison is made here and catches a request
    // logged twice.
    QCOMPARE(lines.size(), expected.size());
    // The client's port changes from run to run, so the address is cut off and the rest is
    // compared.
    static const QRegularExpression client(QStringLiteral("^127\\.0\\.0\\.1:\\d+ (.*)$"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const auto line = client.match(lines[i]);
        QVERIFY2(line.hasMatch(), qPrintable(lines[i]));
        QCOMPARE(line.captured(1), expected[i]);
    }
}

void TestUnitSim::answersAndLogFromTheBytesSent_data()
{
    // fault: a console command first, or none; request and answer: PDUs;
    // logged: the log line without the client.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("logged");
    // The length is given by hand because the PDUs contain zero bytes: a QByteArray made from the
    // bare literal would stop at the first one.
    auto bytes = [](const char *text, int length) { return QByteArray(text, length); };
    QTest::newRow("count 0") << "" << bytes("\x02\x00\x00\x00\x00", 5) << bytes("\x82\x03", 2)
                             << "FC02 start=0 count=0 -> exception 3";
    QTest::newRow("count over the maximum") << "" << bytes("\x01\x00\x00\x07\xD1", 5) << bytes("\x81\x03", 2)
                                            << "FC01 start=0 count=2001 -> exception 3";
    QTest::newRow("past the inputs") << "" << bytes("\x02\x00\x0A\x00\x0A", 5) << bytes("\x82\x02", 2)
                                     << "FC02 start=10 count=10 -> exception 2";
    QTest::newRow("short request") << "" << bytes("\x04\x00", 2) << bytes("\x84\x03", 2)
                                   << "FC04 (short: 2 bytes) -> exception 3";
    QTest::newRow("short identity request") << "" << bytes("\x2B\x0E", 2) << bytes("\xAB\x03", 2)
                                            << "FC43 (short: 2 bytes) -> exception 3";
    QTest::newRow("identity, other MEI type") << "" << bytes("\x2B\x0D\x01\x00", 4) << bytes("\xAB\x01", 2)
                                              << "FC43 start=0 count=3 -> exception 1";
    QTest::newRow("function 07") << "" << bytes("\x07", 1) << bytes("\x87\x01", 2) << "FC07 -> exception 1";
    QTest::newRow("function 17") << "" << bytes("\x11", 1) << bytes("\x91\x01", 2) << "FC17 -> exception 1";
    QTest::newRow("function 22") << "" << bytes("\x16\x00\x00\xFF\xFF\x00\x00", 7) << bytes("\x96\x01", 2)
                                 << "FC22 -> exception 1";
    QTest::newRow("function 0x80") << "" << bytes("\x80", 1) << bytes("\x80\x01", 2) << "FC128 -> exception 1";
    QTest::newRow("function 0xFF") << "" << bytes("\xFF\x00\x01", 3) << bytes("\xFF\x01", 2) << "FC255 -> exception 1";
    QTest::newRow("FC03: no holding registers") << "" << bytes("\x03\x00\x00\x00\x01", 5) << bytes("\x83\x02", 2)
                                                << "FC03 start=0 count=1 -> exception 2";
    // The log shows the refused value in decimal: 0x1234 is 4660.
    QTest::newRow("FC05 neither on nor off") << "" << bytes("\x05\x00\x00\x12\x34", 5) << bytes("\x85\x03", 2)
                                             << "FC05 start=0 count=1 value=4660 -> exception 3";
    QTest::newRow("FC06") << "" << bytes("\x06\x00\x00\x00\x01", 5) << bytes("\x86\x02", 2)
                          << "FC06 start=0 count=1 value=1 -> exception 2";
    QTest::newRow("FC15 with a wrong byte count") << "" << bytes("\x0F\x00\x00\x00\x0A\x01\xFF", 7)
                                                  << bytes("\x8F\x03", 2) << "FC15 start=0 count=10 -> exception 3";
    QTest::newRow("FC15 writes") << "" << bytes("\x0F\x00\x00\x00\x02\x01\x03", 7)
                                 << bytes("\x0F\x00\x00\x00\x02", 5) << "FC15 start=0 count=2 -> ok, holds 11";
    QTest::newRow("FC16") << "" << bytes("\x10\x00\x00\x00\x01\x02\x00\x05", 8) << bytes("\x90\x02", 2)
                          << "FC16 start=0 count=1 -> exception 2";
    // Faults as the log tells them.
    QTest::newRow("except") << "except 4 4" << bytes("\x04\x00\x00\x00\x02", 5) << bytes("\x84\x04", 2)
                            << "FC04 start=0 count=2 -> exception 4";
    // The answer is the single byte 0x82, a function code with its exception bit set and nothing
    // after it.
    QTest::newRow("exception without code") << "nocode on" << bytes("\x02\x00\x00\x00\x00", 5) << bytes("\x82", 1)
                                            << "FC02 start=0 count=0 -> exception without code";
    // The PDU is correct and just the header is wrong, so the fault is visible in the bracketed
    // note of the log, not in this answer.
    QTest::newRow("wrong unit") << "wrongunit on" << bytes("\x02\x00\x00\x00\x01", 5) << bytes("\x02\x01\x01", 3)
                                << "FC02 start=0 count=1 -> 1 [unit id 7]";
    // The connection has had no request before this one, so the stale id is 0, while the request
    // carries 1.
    QTest::newRow("stale transaction id") << "staletid on" << bytes("\x02\x00\x00\x00\x01", 5)
                                          << bytes("\x02\x01\x01", 3) << "FC02 start=0 count=1 -> 1 [transaction id 0 for 1]";
    // The full PDU is 02 02 01 00. Its last byte is missing from the answer, while the log still
    // gives the values of all sixteen inputs.
    QTest::newRow("cut short") << "cutshort on" << bytes("\x02\x00\x00\x00\x10", 5) << bytes("\x02\x02\x01", 3)
                               << "FC02 start=0 count=16 -> 1000000000000000 [cut short: 3 of 4 bytes]";
}

void TestUnitSim::answersAndLogFromTheBytesSent()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(QString, logged);
    LogLines log;
    UnitSimulator::Options options;
    options.log = log.sink();
    UnitSimulator sim(options);
    QVERIFY(sim.start());
    // With DI1 on, the read rows have a set bit to show, so an answer of zeros cannot pass for a
    // correct one.
    sim.setInput(1, true);
    if (!fault.isEmpty())
        QVERIFY(unitsim::runCommand(sim, fault).ok);
    RawClient client(sim.port());
    QVERIFY(client.isConnected());
    QCOMPARE(client.ask(request), answer);
    // The answer can reach the client before its log line reaches the test, so the line has to be
    // waited for.
    QVERIFY2(log.waitFor(QLatin1String(" -> ")), qPrintable(log.lines().join(QLatin1Char('\n'))));
    // Lines about served requests contain an arrow; filtering on it leaves out other messages of
    // the simulator.
    const QStringList served = log.lines().filter(QStringLiteral(" -> "));
    QCOMPARE(served.size(), 1);
    // Drops the first word, the client's address and port, which differ from run to run.
    QCOMPARE(served[0].section(QLatin1Char(' '), 1), logged);
}

void TestUnitSim::badCountsSlowNoOne()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    sim.setInput(5, true);
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i)
        senders.emplace_back([&] {
            RawClient client(sim.port());
            // A sender stops as soon as an answer is wrong or missing. The count then no longer
            // grows, and the check further down notices it.
            while (!done && client.ask(QByteArray("\x02\x00\x00\x00\x00", 5)) == QByteArray("\x82\x03", 2))
                ++refused;
        });
    // The bad requests must be under way before the good client is timed; otherwise its reads
    // could be over before any load existed.
    QVERIFY(QTest::qWaitFor([&] { return refused >= 3; }, 30000));

    // Each of these would wait out the bad requests' answers if one client's
    // bad count held the others up; the time-out is the bound.
    VELTRALib::ModbusVeltra unit;
    unit.HostIP(QStringLiteral("127.0.0.1"));
    unit.RemotePort(sim.port());
    unit.TimeOut(300);
    QString failure;
    // Twenty full reads give the senders many chances to get in the way, and the first failure
    // ends the loop.
    for (int i = 0; i < 20 && failure.isEmpty(); ++i) {
        try {
            unit.GetStatus();
            if (unit.GetDi(5).toInt() != 1)
                failure = QStringLiteral("DI5 read as off");
        } catch (const NumberedError &error) {
            failure = error.description();
        }
    }
    // Counting from a fresh mark shows that the senders were still being answered after the twenty
    // reads, not just at the start.
    const int before = refused;
    QVERIFY(QTest::qWaitFor([&] { return refused > before + 3; }, 30000)); // still answered all along
    // The flag has to be set before the joins, since the senders loop until they see it.
    done = true;
    for (std::thread &t : senders)
        t.join();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestUnitSim::limitsCloseConnections()
{
    LogLines log;
    UnitSimulator::Options options;
    options.log = log.sink();
    UnitSimulator sim(options);
    QVERIFY(sim.start());
    sim.setMaxClients(2);
    sim.setIdleTimeout(300);
    const QByteArray read("\x02\x00\x00\x00\x01", 5);

    RawClient first(sim.port());
    RawClient second(sim.port());
    // connect can succeed before the simulator has accepted the connection. An answered request
    // proves that it has, so both places are taken when the third client arrives.
    QCOMPARE(first.ask(read).size(), 3);
    QCOMPARE(second.ask(read).size(), 3);
    RawClient third(sim.port());
    // The third connection is made and then closed, so the client sees an end of stream and not a
    // refused connect.
    QVERIFY(third.closedByPeer(2000));
    QVERIFY(log.waitFor(QStringLiteral("closed at once: 2 connections open (maxclients 2)")));

    // Neither brings another request: both are closed after the idle time-out.
    QVERIFY(first.closedByPeer(3000));
    QVERIFY(second.closedByPeer(3000));
    QVERIFY(log.waitFor(QStringLiteral("closed: no whole request for 300 ms (idle time-out)")));

    // A request that cannot be framed ends its connection.
    RawClient garbled(sim.port());
    // Length 1 covers the unit id alone and leaves no room for a function code. It has to be sent
    // after the first two have gone, or maxclients would turn this client away instead.
    garbled.send(QByteArray("\x00\x01\x00\x00\x00\x01\x01", 7));
    QVERIFY(garbled.closedByPeer(2000));
    QVERIFY(log.waitFor(QStringLiteral("closed: MBAP length 1")));
    // The first, the second and the garbled client are counted; the one closed at once is not.
    QCOMPARE(sim.acceptedCount(), quint64(3));
}

void TestUnitSim::idleWhileDescriptorsRunOut()
{
#ifdef __SANITIZE_ADDRESS__
    QSKIP("the sanitizers' own checks open a pipe each and fail at the descriptor limit");
#endif
    // The program with few descriptors, so that idle connections use them up.
    QProcess unit;
    // The modifier runs in the child process before the program is loaded, so the limit of 32
    // descriptors binds the simulator and leaves this test free to open 60 sockets.
    unit.setChildProcessModifier([] {
        const rlimit few{32, 32};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    QString err;
    const quint16 port = startProgram(unit, {QStringLiteral("--log")}, &err);
    QVERIFY2(port != 0, qPrintable(err));
    std::vector<int> idle;
    const sockaddr_in address = testsupport::loopbackAddress(port);
    for (int i = 0; i < 60; ++i) {
        // Non-blocking, because connections that the program cannot accept may not complete, and a
        // blocking connect could then hold up the loop.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        idle.push_back(fd);
    }
    QVERIFY(QTest::qWaitFor([&] {
        err += QString::fromLocal8Bit(unit.readAllStandardError());
        return err.contains(QLatin1String("cannot accept: Too many open files"));
    }, 5000));

    // No spin: the program's CPU time over half a second of waiting.
    const qint64 before = cpuTicks(unit.processId());
    // The waiting connections keep the listening socket readable all this time. A loop that just
    // polled and retried would use up a whole processor.
    QTest::qWait(500);
    const qint64 used = cpuTicks(unit.processId()) - before;
    QVERIFY(before >= 0);
    // Ticks become milliseconds: at 100 ticks a second, 9 ticks are 90 ms and pass, while a busy
    // loop would use about 50 ticks, or 500 ms.
    QVERIFY2(used * 1000 / ::sysconf(_SC_CLK_TCK) < 100, qPrintable(QStringLiteral("%1 ticks").arg(used)));

    // Served again once they have gone.
    for (int fd : idle)
        ::close(fd);
    VELTRALib::ModbusVeltra veltra;
    veltra.HostIP(QStringLiteral("127.0.0.1"));
    veltra.RemotePort(port);
    veltra.TimeOut(1000);
    // The program needs a moment to notice the freed descriptors, so failed attempts are tolerated
    // until one read succeeds.
    QVERIFY(QTest::qWaitFor([&] {
        try {
            veltra.GetStatus();
            return true;
        } catch (const NumberedError &) {
            return false;
        }
    }, 10000));
    QVERIFY(QTest::qWaitFor([&] {
        err += QString::fromLocal8Bit(unit.readAllStandardError());
        return err.contains(QLatin1String("accepting again"));
    }, 2000));
    unit.terminate();
    QVERIFY(unit.waitForFinished(30000));
    QCOMPARE(unit.exitCode(), 0);
}

void TestUnitSim::rebootComesBackFresh()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    sim.setInput(3, true);
    sim.setCounter(1, 5);
    sim.setRelay(1, true);
    VELTRALib::ModbusVeltra unit;
    unit.HostIP(QStringLiteral("127.0.0.1"));
    unit.RemotePort(sim.port());
    unit.TimeOut(1000);
    unit.GetStatus();
    // Turns one status read into a number, 0 for success, so that qWaitFor can repeat it until the
    // expected outcome appears.
    auto failure = [&] {
        try {
            unit.GetStatus();
        } catch (const NumberedError &error) {
            return error.number();
        }
        return 0;
    };

    // The call returns before the restart is over, as the tests on isRebooting and on the client's
    // errors below rely on. The unit is away for 500 ms.
    sim.reboot(500);
    QVERIFY(QTest::qWaitFor([&] { return failure() == 30001; }, 2000)); // nothing listens
    QVERIFY(QTest::qWaitFor([&] { return !sim.isRebooting(); }, 30000));
    // The same client object is used again, so this also shows that it connects anew by itself
    // once the unit is back.
    QVERIFY(QTest::qWaitFor([&] { return failure() == 0; }, 30000));
    QCOMPARE(unit.GetDiCnt(1).toInt(), 0);
    QCOMPARE(unit.GetDo(1).toInt(), 0);
    QCOMPARE(unit.GetDi(3).toInt(), 1); // the wiring stays
    // One connection before the restart and one after: the count carries on through a reboot, and
    // attempts made while nothing listened do not add to it.
    QCOMPARE(sim.acceptedCount(), quint64(2));
}

void TestUnitSim::faultCatalogue_data()
{
    // lines: console commands separated by ';'; ok: the last one's result;
    // shown: in the "status" that follows when ok.
    QTest::addColumn<QString>("lines");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("shown");
    // The newline at the end of the expected text closes the list, so an unexpected further fault
    // would make the row fail.
    QTest::newRow("except") << "except 2 6" << true << "faults: except 2 6\n";
    // "off" removes the exception for function 2 alone. The one for function 4 stays although its
    // code is 0, since 0 is a code like the others.
    QTest::newRow("except off") << "except 2 6;except 4 0;except 2 off" << true << "faults: except 4 0\n";
    QTest::newRow("switches") << "wrongunit on;badproto on;staletid on;twice on;cutshort on;nocode on" << true
                              << "faults: wrongunit on, badproto on, staletid on, twice on, cutshort on, nocode on\n";
    QTest::newRow("switch off") << "twice on;twice off" << true << "faults: none\n";
    QTest::newRow("numbers") << "split 50;closeafter 3;badlength -2" << true
                             << "faults: split 50, closeafter 3, badlength -2\n";
    QTest::newRow("header only") << "headeronly 65535" << true << "faults: headeronly 65535\n";
    // 0 is a length that can be sent, so it cannot also mean "none"; the fault is ended by "off".
    QTest::newRow("header only off") << "headeronly 0;headeronly off" << true << "faults: none\n";
    QTest::newRow("header only past 65535") << "headeronly 65536" << false << "";
    // clear also ends the delay, the silence, the missing identity and the refusals, not just the
    // frame faults.
    QTest::newRow("clear") << "wrongunit on;split 5;delay 10;silent on;identity off;refuse do 1 on;clear" << true
                           << "faults: none\n";
    QTest::newRow("older faults shown") << "delay 10;refuse tr 2 on" << true << "faults: delay 10, refuse tr 2 on\n";
    // idle is typed in seconds and shown in milliseconds, so 30 becomes 30000ms.
    QTest::newRow("limits") << "maxclients 5;idle 30" << true << "maxclients=5 idle=30000ms";
    // Function and exception codes are single bytes on the wire, so 256 is the first number that
    // cannot be sent.
    QTest::newRow("except function 256") << "except 256 1" << false << "";
    QTest::newRow("except code 256") << "except 2 256" << false << "";
    QTest::newRow("except without code") << "except 2" << false << "";
    QTest::newRow("split negative") << "split -1" << false << "";
    QTest::newRow("split too long") << "split 60001" << false << "";
    QTest::newRow("badlength 256") << "badlength 256" << false << "";
    QTest::newRow("reboot too long") << "reboot 3601" << false << "";
    QTest::newRow("maxclients negative") << "maxclients -1" << false << "";
    QTest::newRow("idle 0") << "idle 0" << false << "";
    QTest::newRow("twice maybe") << "twice maybe" << false << "";
    QTest::newRow("clear with a word") << "clear all" << false << "";
    QTest::newRow("pulse over the bound") << "pulse 1 10001" << false << "";
}

void TestUnitSim::faultCatalogue()
{
    QFETCH(QString, lines);
    QFETCH(bool, ok);
    QFETCH(QString, shown);
    UnitSimulator sim;
    unitsim::CommandResult result;
    // Each pass overwrites result, so ok speaks for the last command; the earlier ones prepare the
    // state and show their effect in status.
    for (const QString &line : lines.split(QLatin1Char(';')))
        result = unitsim::runCommand(sim, line);
    QCOMPARE(result.ok, ok);
    if (!ok)
        QVERIFY(result.output.startsWith(QLatin1String("error: usage: ")));
    else
        QVERIFY2(unitsim::runCommand(sim, QStringLiteral("status")).output.contains(shown), qPrintable(shown));
}

void TestUnitSim::programFaultOptionsAndLongLines()
{
    QProcess unit;
    QString err;
    // On the command line a comma takes the place of the console's space: "2,6" stands for "except
    // 2 6". The later "4,off" clears an exception that was never set, which is accepted.
    const quint16 port = startProgram(unit, {QStringLiteral("--log"), QStringLiteral("--except"), QStringLiteral("2,6"),
                                             QStringLiteral("--wrongunit"), QStringLiteral("on"), QStringLiteral("--split"),
                                             QStringLiteral("5"), QStringLiteral("--closeafter"), QStringLiteral("3"),
                                             QStringLiteral("--badlength"), QStringLiteral("-1"), QStringLiteral("--except"),
                                             QStringLiteral("4,off"), QStringLiteral("--maxclients"), QStringLiteral("5"),
                                             QStringLiteral("--idle"), QStringLiteral("30")},
                                       &err);
    QVERIFY2(port != 0, qPrintable(err));
    // The faults are reported in the order the options were given, and this text ends up in err
    // before the "listening" line completes the start.
    QVERIFY(err.contains(QLatin1String("fault: except 2 6\nfault: wrongunit on\nfault: split 5\n")));
    // A 5000-byte line is one error, and the next line is read as usual.
    unit.write(QByteArray(5000, 'x') + "\nhelp\nstatus\n");
    QString out;
    QVERIFY(QTest::qWaitFor([&] {
        out += QString::fromLocal8Bit(unit.readAllStandardOutput());
        return out.contains(QLatin1String("connections="));
    }, 5000));
    // The skipped tail of the long line must not be read as a second command, which would bring a
    // second error.
    QCOMPARE(out.count(QLatin1String("error:")), 1);
    QVERIFY(out.startsWith(QLatin1String("error: line longer than 4096 bytes, skipped to its end\n")));
    QVERIFY(out.contains(QLatin1String("faults: except 2 6, wrongunit on, split 5, closeafter 3, badlength -1\n")));
    QVERIFY(out.contains(QLatin1String("maxclients=5 idle=30000ms")));
    // The loop goes over the program's own catalogue, so an entry added there without a help line
    // makes this test fail.
    for (const unitsim::CatalogueEntry &entry : unitsim::catalogue())
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("^%1 ").arg(entry.name), QRegularExpression::MultilineOption)),
                 qPrintable(entry.name));
    unit.write("quit\n");
    QVERIFY(unit.waitForFinished(30000));
    QCOMPARE(unit.exitCode(), 0);

    // Every option is in --help; a bad value is a usage error.
    QProcess help;
    help.start(QStringLiteral(VELTRA_UNITSIM_PATH), {QStringLiteral("-h")});
    QVERIFY(help.waitForFinished(30000));
    QCOMPARE(help.exitCode(), 0);
    const QString usage = QString::fromLocal8Bit(help.readAllStandardOutput());
    for (const unitsim::CatalogueEntry &entry : unitsim::catalogue())
        QVERIFY2(usage.contains(QStringLiteral("  --%1 ").arg(entry.name)), qPrintable(entry.name));
    // A value that is no number, a pair without its second half, and an option with no value at
    // all.
    for (const QStringList &bad : {QStringList{QStringLiteral("--split"), QStringLiteral("x")},
                                   QStringList{QStringLiteral("--except"), QStringLiteral("2")},
                                   QStringList{QStringLiteral("--twice")}}) {
        QProcess wrong;
        // The bad option goes last, so that "--twice" really has nothing after it that could be
        // taken as its value.
        wrong.start(QStringLiteral(VELTRA_UNITSIM_PATH), QStringList{QStringLiteral("--port"), QStringLiteral("0")} + bad);
        QVERIFY(wrong.waitForFinished(30000));
        QVERIFY2(wrong.exitCode() == 2, qPrintable(bad.join(QLatin1Char(' '))));
    }
}

void TestUnitSim::consoleInput_data()
{
    // typed: the bytes; editing: as on a terminal; taken: each line, and
    // <too long> / <end> where the input said so.
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<bool>("editing");
    QTest::addColumn<QStringList>("taken");
    QTest::newRow("lines") << QByteArray("di 1 on\nstatus\n") << false << QStringList{"di 1 on", "status"};
    // 4096 bytes are still a line and the newline does not count towards them; the rows with 5000
    // and 4097 bytes are over the cap.
    QTest::newRow("at the cap") << QByteArray(4096, 'a') + "\nok\n" << false << QStringList{QString(4096, 'a'), "ok"};
    QTest::newRow("over the cap") << QByteArray(5000, 'a') + "\nok\n" << false << QStringList{"<too long>", "ok"};
    // Without editing, a control byte is part of the text, so piped input arrives unchanged.
    QTest::newRow("controls as they came") << QByteArray("a\x7f\n") << false << QStringList{"a\x7f"};
    // 0x7f removes the x before it. The carriage return ends the line just as a newline does.
    QTest::newRow("backspace") << QByteArray("dx\x7fi 1 on\r") << true << QStringList{"di 1 on"};
    // The letter is two bytes, and one backspace has to remove both or half a character would
    // stay. The literal is split before the e because a hex escape would take it in as another
    // digit.
    QTest::newRow("backspace over UTF-8") << QByteArray("event \xc3\xa9\x7f" "e\n") << true << QStringList{"event e"};
    QTest::newRow("Ctrl+U") << QByteArray("foo\x15status\n") << true << QStringList{"status"};
    // The up arrow brings back "status". On the third line up and then down returns to the empty
    // line being typed, hence the last, empty entry.
    QTest::newRow("history") << QByteArray("status\n\x1b[A\n\x1b[A\x1b[B\n") << true
                             << QStringList{"status", "status", ""};
    // Page up, an arrow key in its other form and a tab are swallowed whole. If a sequence were
    // dropped just in part, its "5~" or "C" would end up in the text.
    QTest::newRow("other keys ignored") << QByteArray("\x1b[5~d\x1bOCi\t\n") << true << QStringList{"di"};
    // The first Ctrl+D is ignored because "ab" has been typed. Ctrl+U empties the line, and the
    // second Ctrl+D then ends the input.
    QTest::newRow("Ctrl+D on an empty line") << QByteArray("ab\x04\x15\x04") << true << QStringList{"<end>"};
    QTest::newRow("over the cap, typed") << QByteArray(4097, 'a') + "\nok\n" << true << QStringList{"<too long>", "ok"};
}

void TestUnitSim::consoleInput()
{
    QFETCH(QByteArray, typed);
    QFETCH(bool, editing);
    QFETCH(QStringList, taken);
    ConsoleInput input(editing);
    QStringList got;
    QByteArray echo;
    // Bytes go in one at a time and the object keeps its state between them, so an escape sequence
    // or a character may be spread over several calls.
    for (char byte : typed) {
        const ConsoleInput::Step step = input.take(byte);
        echo += step.echo;
        switch (step.kind) {
        case ConsoleInput::Step::Kind::Line:
            got << QString::fromUtf8(step.line);
            break;
        case ConsoleInput::Step::Kind::TooLong:
            got << QStringLiteral("<too long>");
            break;
        case ConsoleInput::Step::Kind::End:
            got << QStringLiteral("<end>");
            break;
        // Most bytes just extend or edit the line and complete nothing, so there is nothing to
        // record.
        case ConsoleInput::Step::Kind::None:
            break;
        }
    }
    QCOMPARE(got, taken);
    // Only a terminal is echoed to.
    QCOMPARE(echo.isEmpty(), !editing);
}

VELTRA_GUILESS_TEST_MAIN(TestUnitSim)
#include "tst_unitsim.moc"
