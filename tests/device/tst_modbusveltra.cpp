// The Modbus/TCP component against the in-process simulator on 127.0.0.1.

#include "deviceerrors.h"
#include "guardedtest.h"
#include "fullbacklog.h"
#include "loopbacksocket.h"
#include "modbuslink.h"
#include "modbusveltra.h"
#include "numberederror.h"
#include "unitcommands.h"
#include "unitsimulator.h"

#include <QElapsedTimer>
#include <QTest>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using VELTRALib::DeviceError;
using VELTRALib::ModbusVeltra;

Q_DECLARE_METATYPE(std::function<void(ModbusVeltra &)>)

namespace {

qint32 number(DeviceError e) { return static_cast<qint32>(e); }

// Runs a call and returns the number it failed with, 0 when it succeeded.
qint32 failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const NumberedError &error) {
        return error.number();
    }
    return 0;
}

void pointAt(ModbusVeltra &unit, const UnitSimulator &sim, int timeoutMs = 2000)
{
    unit.HostIP(QStringLiteral("127.0.0.1"));
    unit.RemotePort(sim.port());
    unit.TimeOut(timeoutMs);
    // Reconnects in the background come quickly, so that tests wait little.
    unit.setBackoff({std::chrono::milliseconds(10), std::chrono::milliseconds(40), 0.2});
}

// After the link went down, the call works again once the component has
// reconnected by itself.
bool worksAgain(const std::function<void()> &call)
{
    return QTest::qWaitFor([&] { return failureOf(call) == 0; }, 5000);
}

// Waits until the simulator has seen its connections go.
bool waitForNoConnections(const UnitSimulator &sim)
{
    return QTest::qWaitFor([&] { return sim.connectionCount() == 0; }, 2000);
}

// A Modbus/TCP peer on 127.0.0.1 that, while trickling, sends its answers one
// byte at a time with a pause before each: each pause is well inside the
// time-out, the whole answer is not. It answers reads with input 1 on and
// everything else off, and function 43 with an exception.
class TricklingUnit
{
public:
    TricklingUnit()
    {
        m_listener = testsupport::boundLoopbackSocket(SOCK_STREAM, m_port);
        ::listen(m_listener, 4);
        m_acceptor = std::thread([this] { accept(); });
    }
    ~TricklingUnit()
    {
        m_stop = true;
        m_acceptor.join();
        for (std::thread &t : m_connections)
            t.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    void setTrickling(bool on) { m_trickling = on; }

private:
    static constexpr int kPauseMs = 60;

    bool readable(int fd)
    {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }

    void accept()
    {
        while (readable(m_listener)) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd >= 0)
                m_connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    bool receive(int fd, uint8_t *buffer, size_t length)
    {
        for (size_t done = 0; done < length;) {
            if (!readable(fd))
                return false;
            const ssize_t n = ::recv(fd, buffer + done, length - done, 0);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    static std::vector<uint8_t> answer(const uint8_t *header, const std::vector<uint8_t> &pdu)
    {
        std::vector<uint8_t> out(header, header + 4);
        std::vector<uint8_t> body{uint8_t(header[6]), pdu[0]};
        const int count = pdu.size() >= 5 ? (pdu[3] << 8) | pdu[4] : 0;
        switch (pdu[0]) {
        case 0x01:
        case 0x02:
            body.push_back(uint8_t((count + 7) / 8));
            for (int i = 0; i < (count + 7) / 8; ++i)
                body.push_back(i == 0 && pdu[0] == 0x02 ? 0x01 : 0x00);
            break;
        case 0x04:
            body.push_back(uint8_t(2 * count));
            body.resize(body.size() + size_t(2 * count), 0);
            break;
        default:
            body[1] |= 0x80;
            body.push_back(0x01);
        }
        out.push_back(uint8_t(body.size() >> 8));
        out.push_back(uint8_t(body.size() & 0xff));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    void serve(int fd)
    {
        uint8_t header[7];
        while (receive(fd, header, sizeof header)) {
            std::vector<uint8_t> pdu(size_t(qMax(1, (header[4] << 8 | header[5]) - 1)));
            if (!receive(fd, pdu.data(), pdu.size()))
                break;
            const std::vector<uint8_t> out = answer(header, pdu);
            const bool trickle = m_trickling;
            bool sent = true;
            for (size_t i = 0; sent && i < out.size() && !m_stop; i += trickle ? 1 : out.size()) {
                if (trickle)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
                const size_t n = trickle ? 1 : out.size();
                sent = ::send(fd, out.data() + i, n, MSG_NOSIGNAL) == ssize_t(n);
            }
            if (!sent)
                break;
        }
        ::close(fd);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_trickling{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_connections; // touched by the acceptor only until it is joined
};

} // namespace

class TestModbusVeltra : public QObject
{
    Q_OBJECT

private slots:
    void fullStatusInThreeRoundTrips();
    void outputCommandReadsBack_data();
    void outputCommandReadsBack();
    void refusingOutputShowsWhatTheUnitReports();
    void identityPresentAndAbsent();
    void timeOutIsKeptAsPutAndZeroMeansDefault();
    void connectionRefusedLeavesComponentUnconnected();
    void silentUnitTimesOutAndRecovers();
    void tricklingAnswerIsHeldToTheTimeOut();
    void lateAnswerIsNeverTaken();
    void handshakeThatNeverCompletesIsATimeOut();
    void droppedConnectionReconnects();
    void unitRestartIsReachedByNextRefresh();
    void changingAddressReachesTheNewUnit();
    void namesAndIpv6Literals_data();
    void namesAndIpv6Literals();
    void invalidUse_data();
    void invalidUse();
    void invalidRequestWritesNothing();
    void hostileAnswers_data();
    void hostileAnswers();
    void abortDescriptorEndsTheWait_data();
    void abortDescriptorEndsTheWait();
};

void TestModbusVeltra::fullStatusInThreeRoundTrips()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    sim.setIdentity(QStringLiteral("VELTRA"), QStringLiteral("VX-1610"), QStringLiteral("2.01"));
    for (int n : {1, 3, 16})
        sim.setInput(n, true);
    sim.setCounter(1, 0);
    sim.setCounter(2, -5);
    sim.setCounter(3, 2147483647);
    sim.setCounter(4, -2147483647 - 1);
    sim.pulseInput(5, 4);
    sim.setCounter(6, 65536); // crosses the word boundary: high word first
    sim.setRelay(2, true);
    sim.setRelay(8, true);
    sim.setTr(2, true);

    ModbusVeltra unit;
    pointAt(unit, sim);
    unit.GetStatus();
    QCOMPARE(unit.InfoText1().toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(unit.InfoText2().toString(), QString::number(sim.port()));
    QCOMPARE(unit.InfoText3().toString(), QStringLiteral("VELTRA VX-1610 2.01"));
    for (int n = 1; n <= 16; ++n) {
        QCOMPARE(unit.GetDi(n).toInt(), (n == 1 || n == 3 || n == 16) ? 1 : 0);
        QCOMPARE(unit.GetDiCnt(n).toInt(), sim.counter(n));
    }
    QCOMPARE(unit.GetDiCnt(2).toInt(), -5);
    QCOMPARE(unit.GetDiCnt(3).toInt(), 2147483647);
    QCOMPARE(unit.GetDiCnt(4).toInt(), -2147483647 - 1);
    QCOMPARE(unit.GetDiCnt(5).toInt(), 4);
    QCOMPARE(unit.GetDiCnt(6).toInt(), 65536);
    for (int n = 1; n <= 8; ++n)
        QCOMPARE(unit.GetDo(n).toInt(), (n == 2 || n == 8) ? 1 : 0);
    QCOMPARE(unit.GetDo2(1).toInt(), 0);
    QCOMPARE(unit.GetDo2(2).toInt(), 1);

    // The connect read the identity; a refresh on the open connection is three.
    QCOMPARE(sim.requestCount(), quint64(4));
    sim.setInput(1, false);
    unit.GetStatus();
    QCOMPARE(sim.requestCount(), quint64(7));
    QCOMPARE(unit.GetDi(1).toInt(), 0);
    QCOMPARE(sim.acceptedCount(), quint64(1));
}

void TestModbusVeltra::outputCommandReadsBack_data()
{
    QTest::addColumn<bool>("tr");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("request");
    QTest::newRow("relay 4 on") << false << 4 << 1;
    QTest::newRow("relay 1 off") << false << 1 << 0;
    QTest::newRow("relay 8 on") << false << 8 << 1;
    QTest::newRow("TR 2 on") << true << 2 << 1;
    QTest::newRow("TR 1 off") << true << 1 << 0;
}

void TestModbusVeltra::outputCommandReadsBack()
{
    QFETCH(bool, tr);
    QFETCH(int, channel);
    QFETCH(int, request);
    UnitSimulator sim;
    QVERIFY(sim.start());
    // Start from the opposite state, with a neighbour on to see it left alone.
    for (int n = 1; n <= (tr ? 2 : 8); ++n) {
        const bool on = n == channel ? request == 0 : n % 2 == 1;
        tr ? sim.setTr(n, on) : sim.setRelay(n, on);
    }
    ModbusVeltra unit;
    pointAt(unit, sim);
    unit.Connect();
    const quint64 before = sim.requestCount();

    if (tr) {
        VELTRALib::TrRequests block{-1, -1};
        block[size_t(channel - 1)] = request;
        unit.SetDo2(block);
    } else {
        VELTRALib::RelayRequests block{-1, -1, -1, -1, -1, -1, -1, -1};
        block[size_t(channel - 1)] = request;
        unit.SetDo(block);
    }
    QCOMPARE(sim.requestCount() - before, quint64(2)); // one write, one read-back
    for (int n = 1; n <= (tr ? 2 : 8); ++n) {
        const bool expected = n == channel ? request == 1 : n % 2 == 1;
        QCOMPARE(tr ? sim.tr(n) : sim.relay(n), expected);
        QCOMPARE((tr ? unit.GetDo2(n) : unit.GetDo(n)).toInt(), expected ? 1 : 0);
    }
    // The other group has not been read: its gets are still an error.
    const qint32 other = failureOf([&] { tr ? unit.GetDo(1) : unit.GetDo2(1); });
    QCOMPARE(other, number(DeviceError::NoStatus));
}

void TestModbusVeltra::refusingOutputShowsWhatTheUnitReports()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    sim.setRelayRefuses(3, true);
    ModbusVeltra unit;
    pointAt(unit, sim);
    VELTRALib::RelayRequests block{-1, -1, 1, -1, -1, -1, -1, -1};
    unit.SetDo(block);
    QCOMPARE(unit.GetDo(3).toInt(), 0);
    QCOMPARE(sim.relay(3), false);
}

void TestModbusVeltra::identityPresentAndAbsent()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    sim.setIdentity(QStringLiteral("ACME"), QStringLiteral("IO-16"), QStringLiteral("3.2"));
    ModbusVeltra unit;
    pointAt(unit, sim);
    unit.Connect();
    QCOMPARE(unit.InfoText3().toString(), QStringLiteral("ACME IO-16 3.2"));

    // An exception answer to function 43 is an empty identity, not an error.
    sim.setIdentityEnabled(false);
    unit.Connect();
    QCOMPARE(unit.InfoText3().toString(), QString());
    QCOMPARE(unit.InfoText1().toString(), QStringLiteral("127.0.0.1"));
    unit.GetStatus();
}

void TestModbusVeltra::timeOutIsKeptAsPutAndZeroMeansDefault()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    ModbusVeltra unit;
    QCOMPARE(unit.TimeOut().toInt(), 5000);
    pointAt(unit, sim);
    for (qint32 value : {0, -1, 300, 0}) {
        unit.TimeOut(value);
        QCOMPARE(unit.TimeOut().toInt(), value);
    }
    // 0 is applied as 5000 ms: calls work and do not fail at once.
    sim.setAnswerDelay(50);
    unit.GetStatus();
    QCOMPARE(unit.GetDi(1).toInt(), 0);
}

void TestModbusVeltra::connectionRefusedLeavesComponentUnconnected()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    const quint16 port = sim.port();
    ModbusVeltra unit;
    pointAt(unit, sim);
    unit.Connect();
    QCOMPARE(unit.InfoText1().toString(), QStringLiteral("127.0.0.1"));
    sim.stop();

    QCOMPARE(failureOf([&] { unit.Connect(); }), number(DeviceError::ConnectionRefused));
    // The info texts do not go on describing the unit that is gone.
    QCOMPARE(failureOf([&] { unit.InfoText1(); }), number(DeviceError::NotConnected));
    QCOMPARE(failureOf([&] { unit.GetStatus(); }), number(DeviceError::ConnectionRefused));

    QVERIFY(sim.start());
    QCOMPARE(sim.port(), port);
    QVERIFY(worksAgain([&] { unit.GetStatus(); }));
    QCOMPARE(unit.InfoText2().toString(), QString::number(port));
}

void TestModbusVeltra::silentUnitTimesOutAndRecovers()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    ModbusVeltra unit;
    pointAt(unit, sim, 300);
    unit.GetStatus();
    sim.setSilent(true);

    // The call comes back by itself, its own time-out's number saying why
    // (how long it takes is the responsiveness benchmark's).
    QCOMPARE(failureOf([&] { unit.GetStatus(); }), number(DeviceError::TimedOut));

    // Also a connect on a silent unit: the identity read is bounded the same way.
    QCOMPARE(failureOf([&] { unit.GetStatus(); }), number(DeviceError::TimedOut));

    sim.setSilent(false);
    sim.setInput(7, true);
    QVERIFY(worksAgain([&] { unit.GetStatus(); }));
    QCOMPARE(unit.GetDi(7).toInt(), 1);
}

void TestModbusVeltra::tricklingAnswerIsHeldToTheTimeOut()
{
    TricklingUnit peer;
    ModbusVeltra unit;
    unit.HostIP(QStringLiteral("127.0.0.1"));
    unit.RemotePort(peer.port());
    unit.TimeOut(300);
    unit.setBackoff({std::chrono::milliseconds(10), std::chrono::milliseconds(40), 0.2});
    unit.Connect();

    // An 11-byte answer at 60 ms a byte takes 660 ms: the time-out bounds the
    // whole answer, not the gap between two bytes, or the answer would be
    // taken whole.
    peer.setTrickling(true);
    QCOMPARE(failureOf([&] { unit.GetStatus(); }), number(DeviceError::TimedOut));

    peer.setTrickling(false);
    QVERIFY(worksAgain([&] { unit.GetStatus(); }));
    QCOMPARE(unit.GetDi(1).toInt(), 1);
    QCOMPARE(unit.GetDi(2).toInt(), 0);
}

void TestModbusVeltra::lateAnswerIsNeverTaken()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    ModbusVeltra unit;
    pointAt(unit, sim, 300);
    unit.Connect();
    sim.setRelay(1, true);
    sim.setAnswerDelay(450);
    QCOMPARE(failureOf([&] { unit.GetStatus(); }), number(DeviceError::TimedOut));

    // The late answers arrive on the closed connection, not on the next one.
    sim.setAnswerDelay(0);
    sim.setRelay(1, false);
    sim.setCounter(1, 77);
    QTest::qWait(200);
    QVERIFY(worksAgain([&] { unit.GetStatus(); }));
    QCOMPARE(unit.GetDo(1).toInt(), 0);
    QCOMPARE(unit.GetDiCnt(1).toInt(), 77);
    QCOMPARE(sim.acceptedCount(), quint64(2));
}

void TestModbusVeltra::handshakeThatNeverCompletesIsATimeOut()
{
    testsupport::FullBacklog unplugged;
    ModbusVeltra unit;
    unit.HostIP(QStringLiteral("127.0.0.1"));
    unit.RemotePort(unplugged.port());
    unit.TimeOut(300);
    QCOMPARE(failureOf([&] { unit.Connect(); }), number(DeviceError::TimedOut));
    QCOMPARE(failureOf([&] { unit.InfoText3(); }), number(DeviceError::NotConnected));
}

void TestModbusVeltra::droppedConnectionReconnects()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    ModbusVeltra unit;
    pointAt(unit, sim);
    unit.GetStatus();
    sim.dropConnections();
    QVERIFY(waitForNoConnections(sim));
    sim.setInput(2, true);

    unit.GetStatus();
    QCOMPARE(unit.GetDi(2).toInt(), 1);
    QCOMPARE(sim.acceptedCount(), quint64(2));

    // An output command after a drop reconnects the same way.
    sim.dropConnections();
    QVERIFY(waitForNoConnections(sim));
    VELTRALib::TrRequests block{1, -1};
    unit.SetDo2(block);
    QCOMPARE(sim.tr(1), true);
}

void TestModbusVeltra::unitRestartIsReachedByNextRefresh()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    ModbusVeltra unit;
    pointAt(unit, sim);
    unit.GetStatus();
    sim.stop();
    QVERIFY(sim.start());
    sim.setCounter(9, 9);
    unit.GetStatus();
    QCOMPARE(unit.GetDiCnt(9).toInt(), 9);
}

void TestModbusVeltra::changingAddressReachesTheNewUnit()
{
    UnitSimulator first;
    UnitSimulator second;
    QVERIFY(first.start());
    QVERIFY(second.start());
    first.setIdentity(QStringLiteral("A"), QStringLiteral("1"), QStringLiteral("1"));
    second.setIdentity(QStringLiteral("B"), QStringLiteral("2"), QStringLiteral("2"));
    second.setInput(4, true);

    ModbusVeltra unit;
    pointAt(unit, first);
    unit.GetStatus();
    QCOMPARE(unit.InfoText3().toString(), QStringLiteral("A 1 1"));

    unit.RemotePort(second.port());
    QVERIFY(waitForNoConnections(first)); // the put closed the old connection
    // Nothing learnt from the old unit is given out for the new one.
    QCOMPARE(failureOf([&] { unit.GetDi(4); }), number(DeviceError::NoStatus));
    QCOMPARE(failureOf([&] { unit.InfoText3(); }), number(DeviceError::NotConnected));
    unit.GetStatus();
    QCOMPARE(unit.InfoText3().toString(), QStringLiteral("B 2 2"));
    QCOMPARE(unit.GetDi(4).toInt(), 1);

    // Putting the same value again keeps the connection.
    unit.RemotePort(second.port());
    unit.HostIP(QStringLiteral("127.0.0.1"));
    unit.GetStatus();
    QCOMPARE(second.acceptedCount(), quint64(1));
}

void TestModbusVeltra::namesAndIpv6Literals_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("host");
    QTest::newRow("IPv6 literal") << QStringLiteral("::1") << QStringLiteral("::1");
    QTest::newRow("host name") << QStringLiteral("127.0.0.1") << QStringLiteral("localhost");
    // As an operator may type them: blanks around, an IPv6 address in brackets.
    QTest::newRow("blanks around") << QStringLiteral("127.0.0.1") << QStringLiteral(" 127.0.0.1 ");
    QTest::newRow("IPv6 in brackets") << QStringLiteral("::1") << QStringLiteral("[::1]");
}

void TestModbusVeltra::namesAndIpv6Literals()
{
    QFETCH(QString, listen);
    QFETCH(QString, host);
    addrinfo *found = nullptr;
    const QString name = host.trimmed().remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    if (::getaddrinfo(name.toLatin1().constData(), nullptr, nullptr, &found) != 0)
        QSKIP(qPrintable(QStringLiteral("%1 does not resolve on this machine").arg(name)));
    ::freeaddrinfo(found);
    UnitSimulator::Options options;
    options.listenAddress = listen;
    UnitSimulator sim(options);
    QString why;
    if (!sim.start(&why))
        QSKIP(qPrintable(QStringLiteral("cannot listen on %1: %2").arg(listen, why)));
    ModbusVeltra unit;
    unit.HostIP(host);
    unit.RemotePort(sim.port());
    unit.TimeOut(2000);
    unit.Connect();
    QCOMPARE(unit.InfoText1().toString(), host);
    unit.GetStatus();
}

void TestModbusVeltra::invalidUse_data()
{
    using Call = std::function<void(ModbusVeltra &)>;
    QTest::addColumn<bool>("pointed");
    QTest::addColumn<Call>("call");
    QTest::addColumn<int>("expected");
    const int range = number(DeviceError::ChannelOutOfRange);
    // Channel checks come before the snapshot check, so no status is needed.
    QTest::newRow("GetDi(0)") << false << Call([](ModbusVeltra &u) { u.GetDi(0); }) << range;
    QTest::newRow("GetDi(17)") << false << Call([](ModbusVeltra &u) { u.GetDi(17); }) << range;
    QTest::newRow("GetDiCnt(-1)") << false << Call([](ModbusVeltra &u) { u.GetDiCnt(-1); }) << range;
    QTest::newRow("GetDo(9)") << false << Call([](ModbusVeltra &u) { u.GetDo(9); }) << range;
    QTest::newRow("GetDo2(3)") << false << Call([](ModbusVeltra &u) { u.GetDo2(3); }) << range;
    const int none = number(DeviceError::NoStatus);
    QTest::newRow("GetDi before status") << true << Call([](ModbusVeltra &u) { u.GetDi(1); }) << none;
    QTest::newRow("GetDiCnt before status") << true << Call([](ModbusVeltra &u) { u.GetDiCnt(16); }) << none;
    QTest::newRow("GetDo2 before status") << true << Call([](ModbusVeltra &u) { u.GetDo2(2); }) << none;
    const int unconnected = number(DeviceError::NotConnected);
    QTest::newRow("InfoText1 before connect") << true << Call([](ModbusVeltra &u) { u.InfoText1(); }) << unconnected;
    QTest::newRow("InfoText2 before connect") << true << Call([](ModbusVeltra &u) { u.InfoText2(); }) << unconnected;
    const int empty = number(DeviceError::EmptyHost);
    QTest::newRow("empty host") << false << Call([](ModbusVeltra &u) { u.GetStatus(); }) << empty;
    QTest::newRow("blank host") << true << Call([](ModbusVeltra &u) { u.HostIP(QStringLiteral("  ")); u.Connect(); }) << empty;
    const int port = number(DeviceError::InvalidPort);
    QTest::newRow("port 0") << true << Call([](ModbusVeltra &u) { u.RemotePort(0); u.Connect(); }) << port;
    QTest::newRow("port 65536") << true << Call([](ModbusVeltra &u) { u.RemotePort(65536); u.GetStatus(); }) << port;
    QTest::newRow("port -1") << true << Call([](ModbusVeltra &u) { u.RemotePort(-1); u.Connect(); }) << port;
    QTest::newRow("SetDo request 2") << true
        << Call([](ModbusVeltra &u) { VELTRALib::RelayRequests r{-1, -1, -1, -1, -1, -1, -1, 2}; u.SetDo(r); })
        << number(DeviceError::InvalidRequest);
    QTest::newRow("SetDo2 request -2") << true
        << Call([](ModbusVeltra &u) { VELTRALib::TrRequests r{-2, 1}; u.SetDo2(r); })
        << number(DeviceError::InvalidRequest);
}

void TestModbusVeltra::invalidUse()
{
    QFETCH(bool, pointed);
    QFETCH(std::function<void(ModbusVeltra &)>, call);
    QFETCH(int, expected);
    UnitSimulator sim;
    QVERIFY(sim.start());
    ModbusVeltra unit;
    if (pointed)
        pointAt(unit, sim);
    try {
        call(unit);
        QFAIL("no error");
    } catch (const NumberedError &error) {
        QCOMPARE(error.number(), expected);
        QVERIFY(!error.description().isEmpty());
    }
}

void TestModbusVeltra::invalidRequestWritesNothing()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    ModbusVeltra unit;
    pointAt(unit, sim);
    unit.GetStatus();
    const quint64 before = sim.requestCount();
    // The valid request in channel 1 is not carried out either.
    VELTRALib::RelayRequests block{1, -1, -1, 5, -1, -1, -1, -1};
    QCOMPARE(failureOf([&] { unit.SetDo(block); }), number(DeviceError::InvalidRequest));
    QCOMPARE(sim.requestCount(), before);
    QCOMPARE(sim.relay(1), false);
    QCOMPARE(unit.GetDo(1).toInt(), 0);
}

void TestModbusVeltra::hostileAnswers_data()
{
    // fault: console commands of the simulator, separated by ';'. expected:
    // the call's error, 0 when it works; atConnect: the same for a connect
    // made with the fault in force (the identity read); connection: "kept"
    // open or "closed" after the call (not looked at after a time-out, when
    // the component may be connecting again already); text: in the
    // description.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("atConnect");
    QTest::addColumn<QString>("connection");
    QTest::addColumn<QString>("text");
    const int bad = number(DeviceError::MalformedAnswer);
    QTest::newRow("wrong unit id") << "wrongunit on" << bad << bad << "closed" << "ユニットID 7";
    QTest::newRow("wrong protocol id") << "badproto on" << bad << bad << "closed" << "プロトコルID 7";
    QTest::newRow("stale transaction id") << "staletid on" << bad << bad << "closed" << "トランザクションID";
    QTest::newRow("every answer twice") << "twice on" << 0 << 0 << "kept" << "";
    QTest::newRow("cut short") << "cutshort on" << bad << bad << "closed" << "長さ 4、期待は 5";
    QTest::newRow("exception without code") << "except 2 6;nocode on" << bad << 0 << "closed" << "長さ 2、期待は 3";
    QTest::newRow("exception 0") << "except 2 0" << 30100 << 0 << "kept" << "未定義の例外 (Modbus例外 0)";
    QTest::newRow("exception 6") << "except 2 6" << 30106 << 0 << "kept" << "ユニットがビジー (Modbus例外 6)";
    QTest::newRow("exception 12") << "except 2 12" << 30112 << 0 << "kept" << "未定義の例外 (Modbus例外 12)";
    QTest::newRow("exception 255") << "except 2 255" << 30355 << 0 << "kept" << "未定義の例外 (Modbus例外 255)";
    QTest::newRow("MBAP length too short") << "badlength -1" << bad << bad << "closed" << "長さ 4、期待は 5";
    QTest::newRow("MBAP length too long") << "badlength 1" << bad << bad << "closed" << "長さ 6、期待は 5";
    // Lengths no answer can have, the header alone: found before more is waited for.
    QTest::newRow("MBAP length 0") << "headeronly 0" << bad << bad << "closed" << "長さ 0";
    QTest::newRow("MBAP length 1") << "headeronly 1" << bad << bad << "closed" << "長さ 1";
    QTest::newRow("MBAP length 65535") << "headeronly 65535" << bad << bad << "closed" << "長さ 65535";
    QTest::newRow("split within the time-out") << "split 3" << 0 << 0 << "kept" << "";
    // 11 bytes 150 ms apart: 1.5 s for the first answer.
    QTest::newRow("split beyond the time-out") << "split 150" << number(DeviceError::TimedOut)
                                               << number(DeviceError::TimedOut) << "" << "1000 ms";
    // The connect's identity read and the three reads of one refresh.
    QTest::newRow("closed after 4 requests") << "closeafter 4" << 0 << 0 << "closed" << "";
}

void TestModbusVeltra::hostileAnswers()
{
    QFETCH(QString, fault);
    QFETCH(int, expected);
    QFETCH(int, atConnect);
    QFETCH(QString, connection);
    QFETCH(QString, text);
    constexpr int kTimeoutMs = 1000;
    const bool kept = connection == QLatin1String("kept");
    UnitSimulator sim;
    QVERIFY(sim.start());
    sim.setInput(5, true);
    sim.setCounter(2, 70000);
    ModbusVeltra unit;
    pointAt(unit, sim, kTimeoutMs);
    unit.Connect();
    for (const QString &command : fault.split(QLatin1Char(';')))
        QVERIFY2(unitsim::runCommand(sim, command).ok, qPrintable(command));

    // Each call ends with its own number: an answer found bad is not waited
    // on to the time-out, which would give the time-out's number instead.
    auto check = [&](const std::function<void()> &call, int want, const QString &text) {
        qint32 got = 0;
        QString description;
        try {
            call();
        } catch (const NumberedError &error) {
            got = error.number();
            description = error.description();
        }
        QCOMPARE(got, want);
        if (want != 0 && !text.isEmpty() && !QTest::currentTestFailed())
            QVERIFY2(description.contains(text), qPrintable(description));
    };
    check([&] { unit.GetStatus(); }, expected, text);
    if (QTest::currentTestFailed())
        return;
    if (kept)
        QCOMPARE(sim.connectionCount(), 1);
    else if (!connection.isEmpty())
        QVERIFY(waitForNoConnections(sim));
    if (expected == 0) {
        // The values are the unit's, also on the call after; a connection
        // the unit closed is made again.
        for (int call = 0; call < 2; ++call) {
            if (!kept)
                QVERIFY(waitForNoConnections(sim));
            unit.GetStatus();
            QCOMPARE(unit.GetDi(5).toInt(), 1);
            QCOMPARE(unit.GetDi(6).toInt(), 0);
            QCOMPARE(unit.GetDiCnt(2).toInt(), 70000);
            QCOMPARE(unit.GetDiCnt(5).toInt(), 1);
        }
        QCOMPARE(sim.acceptedCount(), quint64(kept ? 1 : 3));
    }

    check([&] { unit.Connect(); }, atConnect, QString());
    if (QTest::currentTestFailed())
        return;
    sim.clearFaults();
    QVERIFY(QTest::qWaitFor([&] { return failureOf([&] { unit.GetStatus(); }) == 0; }, 5000));
    QCOMPARE(unit.GetDiCnt(2).toInt(), 70000);
}

void TestModbusVeltra::abortDescriptorEndsTheWait_data()
{
    // wait: what the link is waiting for; early: the descriptor is readable
    // before the call, else it becomes so while the link waits.
    QTest::addColumn<QString>("wait");
    QTest::addColumn<bool>("early");
    QTest::newRow("connect, readable before") << "connect" << true;
    QTest::newRow("answer, readable before") << "answer" << true;
    QTest::newRow("answer, readable meanwhile") << "answer" << false;
}

void TestModbusVeltra::abortDescriptorEndsTheWait()
{
    QFETCH(QString, wait);
    QFETCH(bool, early);
    testsupport::FullBacklog unplugged;
    UnitSimulator sim;
    QVERIFY(sim.start());
    int abort[2];
    QVERIFY(::pipe(abort) == 0);
    VELTRALib::ModbusLink link;
    link.setAbortFd(abort[0]);
    if (wait == QLatin1String("answer")) {
        link.open(QStringLiteral("127.0.0.1"), sim.port(), 5000);
        sim.setSilent(true);
    }
    if (early)
        QCOMPARE(::write(abort[1], "x", 1), 1);
    // Written once the silent unit has the request, so the link is waiting.
    const quint64 before = sim.requestCount();
    std::thread writer([&] {
        if (early)
            return;
        QElapsedTimer clock;
        clock.start();
        while (sim.requestCount() == before && clock.elapsed() < 5000)
            std::this_thread::yield();
        [[maybe_unused]] const ssize_t n = ::write(abort[1], "x", 1);
    });
    uint8_t inputs[16];
    const qint32 failed = failureOf([&] {
        if (wait == QLatin1String("connect"))
            link.open(QStringLiteral("127.0.0.1"), unplugged.port(), 5000);
        else
            link.readDiscreteInputs(0, 16, inputs);
    });
    writer.join();
    ::close(abort[0]);
    ::close(abort[1]);
    // The abort's number, not the 5 s time-out's: the wait ended on the pipe.
    QCOMPARE(failed, number(DeviceError::CommunicationFailure));
    QVERIFY(!link.isOpen());
}

VELTRA_GUILESS_TEST_MAIN(TestModbusVeltra)
#include "tst_modbusveltra.moc"
