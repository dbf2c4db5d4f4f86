// The transaction trace: what the component reports of its connects and
// requests, against the in-process simulator on 127.0.0.1, and its lines.

#include "guardedtest.h"
#include "modbusveltra.h"
#include "numberederror.h"
#include "transactiontrace.h"
#include "unitsimulator.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <mutex>

using VELTRALib::ModbusVeltra;
using VELTRALib::Transaction;

namespace {

// Keeps each record as its trace line, with the time and round trip cut off
// so that tests compare what happened, and checks the times on the way.
class Recorder final : public VELTRALib::TransactionObserver
{
public:
    // Background reconnects report from the component's own thread.
    void transaction(const Transaction &record) noexcept override
    {
        // The middle group is lazy and the last one optional, so a trailing round trip is split
        // off when there is one: "0.001234 FC05 start=3 count=1 value=1 -> ok 87 us" leaves "FC05
        // start=3 count=1 value=1 -> ok". A line ending in "200 ms" keeps its ending.
        static const QRegularExpression shape(QStringLiteral("^(\\d+\\.\\d{6}) (.*?)(?: (\\d+) us)?$"));
        const QString line = VELTRALib::traceLine(record, m_start);
        // The line is built before the lock is taken, as m_start does not change after
        // construction; the comparison with m_last and both lists need the lock.
        std::lock_guard lock(m_mutex);
        const auto match = shape.match(line);
        // Equal times pass, only a step back is rejected. A rejected line goes to m_bad alone, so
        // it is also missing from the next take().
        if (!match.hasMatch() || match.captured(1).toDouble() < m_last) {
            m_bad << line;
            return;
        }
        m_last = match.captured(1).toDouble();
        m_lines << match.captured(2);
    }
    // Every line since the last take.
    QStringList take()
    {
        // Copy and clear happen under one lock, so a line reported from another thread in between
        // cannot be lost.
        std::lock_guard lock(m_mutex);
        const QStringList lines = m_lines;
        m_lines.clear();
        return lines;
    }
    // Tests compare this with an empty list at their end, because transaction() is noexcept and
    // only collects what it finds wrong.
    QStringList bad() const
    {
        std::lock_guard lock(m_mutex);
        return m_bad;
    }

private:
    mutable std::mutex m_mutex;
    // Zero point of the times in the trace lines, taken when the recorder is built and so before
    // any record reaches it.
    Transaction::Clock::time_point m_start = Transaction::Clock::now();
    double m_last = 0;
    QStringList m_lines;
    QStringList m_bad;
};

// Only sets the target and does not connect; the first Connect() or GetStatus() after it does
// that. The simulator must have been started, since its port is read here.
void pointAt(ModbusVeltra &unit, const UnitSimulator &sim, int timeoutMs = 2000)
{
    unit.HostIP(QStringLiteral("127.0.0.1"));
    unit.RemotePort(sim.port());
    unit.TimeOut(timeoutMs);
}

// Only a NumberedError counts as the expected failure. Any other exception passes through and is
// not taken for a success.
bool fails(const std::function<void()> &call)
{
    try {
        call();
    } catch (const NumberedError &) {
        return true;
    }
    return false;
}

} // namespace

// Each test function builds its own simulator and unit, so no connection or relay state carries
// over from one to the next.
class TestTransactionTrace : public QObject
{
    Q_OBJECT

private slots:
    void refreshReportsEveryTransactionInOrder();
    void writeReportsTheWriteAndTheReadBack_data();
    void writeReportsTheWriteAndTheReadBack();
    void failuresHaveLinesOfTheirOwn();
    void traceFile();
};

void TestTransactionTrace::refreshReportsEveryTransactionInOrder()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    // The escape character in the second text must come out as the four visible characters \x1B in
    // the trace, so that a unit's identity cannot send control sequences to a terminal.
    sim.setIdentity(QStringLiteral("VELTRA"), QStringLiteral("VX\x1b[2J"), QStringLiteral("1.00"));
    sim.setInput(1, true);
    sim.setInput(16, true);
    // Counter n fills registers 2n-2 and 2n-1, high word first. -5 is 0xFFFFFFFB, giving 65535 and
    // 65531 in registers 2 and 3; 65536 gives 1 and 0 in registers 4 and 5.
    sim.setCounter(2, -5);
    sim.setCounter(3, 65536);
    // The FC01 answer lists relays 1 to 8 and then TR 1 and 2, so relay 2 and TR 2 set the second
    // and the tenth digit of 0100000001.
    sim.setRelay(2, true);
    sim.setTr(2, true);
    ModbusVeltra unit;
    Recorder recorder;
    unit.setTransactionObserver(&recorder);
    pointAt(unit, sim);

    // No Connect() comes first: the refresh opens the connection itself, which is why CONNECT and
    // the FC43 identity read lead the list.
    unit.GetStatus();
    const QString port = QString::number(sim.port());
    QStringList registers(32, QStringLiteral("0"));
    registers[1] = QStringLiteral("1"); // the counter 1 of the first pulse of input 1
    registers[2] = QStringLiteral("65535");
    registers[3] = QStringLiteral("65531");
    registers[4] = QStringLiteral("1");
    // Low word of counter 16, which counted the pulse of input 16 just as register 1 did for input
    // 1.
    registers[31] = QStringLiteral("1");
    const QStringList connectAndRefresh = {
        QStringLiteral("CONNECT 127.0.0.1:%1 -> ok").arg(port),
        QStringLiteral("FC43 start=0 count=3 -> \"VELTRA VX\\x1B[2J 1.00\""),
        QStringLiteral("FC02 start=0 count=16 -> 1000000000000001"),
        QStringLiteral("FC04 start=0 count=32 -> ") + registers.join(QLatin1Char(' ')),
        QStringLiteral("FC01 start=0 count=10 -> 0100000001"),
    };
    QCOMPARE(recorder.take(), connectAndRefresh);
    // The connect is no request, so five lines stand for four requests; the second refresh adds
    // three and makes seven.
    QCOMPARE(sim.requestCount(), quint64(4));

    // On the open connection a refresh is the three reads and nothing else.
    unit.GetStatus();
    QCOMPARE(recorder.take(), connectAndRefresh.mid(2));
    QCOMPARE(sim.requestCount(), quint64(7));

    // Answers from the snapshot go nowhere near the wire.
    unit.GetDi(1);
    unit.InfoText3();
    QCOMPARE(recorder.take(), QStringList());

    // With a null observer the unit goes on working and reports nothing, even for a new connect.
    unit.setTransactionObserver(nullptr);
    unit.Connect();
    unit.GetStatus();
    QCOMPARE(recorder.take(), QStringList());
    QCOMPARE(recorder.bad(), QStringList());
}

void TestTransactionTrace::writeReportsTheWriteAndTheReadBack_data()
{
    QTest::addColumn<bool>("tr");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("request");
    QTest::addColumn<QStringList>("lines");
    // Channels count from 1 and coil addresses from 0, so relay 4 is start=3. The read-back covers
    // just the group written, eight relays here.
    QTest::newRow("relay 4 on") << false << 4 << 1
        << QStringList{"FC05 start=3 count=1 value=1 -> ok", "FC01 start=0 count=8 -> 00010000"};
    // The relay is already off in a new simulator, yet the write is still sent and reported.
    QTest::newRow("relay 8 off") << false << 8 << 0
        << QStringList{"FC05 start=7 count=1 value=0 -> ok", "FC01 start=0 count=8 -> 00000000"};
    // The TR coils follow the eight relays: TR 2 is 8 + 1 = 9, and its group is read back from 8.
    QTest::newRow("TR 2 on") << true << 2 << 1
        << QStringList{"FC05 start=9 count=1 value=1 -> ok", "FC01 start=8 count=2 -> 01"};
}

void TestTransactionTrace::writeReportsTheWriteAndTheReadBack()
{
    QFETCH(bool, tr);
    QFETCH(int, channel);
    QFETCH(int, request);
    QFETCH(QStringList, lines);
    UnitSimulator sim;
    QVERIFY(sim.start());
    ModbusVeltra unit;
    Recorder recorder;
    unit.setTransactionObserver(&recorder);
    pointAt(unit, sim);
    unit.Connect();
    // Drops the lines of the connect, so that the comparison below sees only the write.
    recorder.take();

    if (tr) {
        // -1 leaves a channel alone. The exact comparison proves it, as a write to another channel
        // would add an FC05 line.
        VELTRALib::TrRequests block{-1, -1};
        block[size_t(channel - 1)] = request;
        unit.SetDo2(block);
    } else {
        VELTRALib::RelayRequests block{-1, -1, -1, -1, -1, -1, -1, -1};
        block[size_t(channel - 1)] = request;
        unit.SetDo(block);
    }
    QCOMPARE(recorder.take(), lines);
}

void TestTransactionTrace::failuresHaveLinesOfTheirOwn()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    // The unit then answers the identity read with exception 1. Connect() must still succeed, so
    // it is not wrapped in fails().
    sim.setIdentityEnabled(false);
    const QString address = QStringLiteral("127.0.0.1:%1").arg(sim.port());
    ModbusVeltra unit;
    Recorder recorder;
    unit.setTransactionObserver(&recorder);
    pointAt(unit, sim, 200);

    unit.Connect();
    QCOMPARE(recorder.take(), (QStringList{QStringLiteral("CONNECT %1 -> ok").arg(address),
                                           QStringLiteral("FC43 start=0 count=3 -> exception 1")}));

    // A time-out closes the connection and takes the link down; the
    // component reconnects in the background and says so.
    unit.setBackoff({std::chrono::milliseconds(10), std::chrono::milliseconds(40), 0.2});
    // Set only after the connect, so that the first read of the refresh is what times out. The
    // refresh ends there, without FC04 or FC01 lines.
    sim.setSilent(true);
    QVERIFY(fails([&] { unit.GetStatus(); }));
    QCOMPARE(recorder.take(), QStringList{QStringLiteral("TIMEOUT FC02 start=0 count=16 -> no answer within 200 ms")});
    sim.setSilent(false);
    // The reconnect runs on the component's thread, hence the polling. The take() that follows
    // relies on its lines being reported before the state reads Up.
    QTRY_VERIFY(unit.linkState().state == VELTRALib::LinkState::State::Up);
    QStringList lines = recorder.take();
    // Attempts made while the unit was still silent come first, if any.
    QVERIFY2(lines.size() >= 2, qPrintable(lines.join(QLatin1Char('\n'))));
    // Counted from the end, since the number of earlier attempts depends on timing.
    QCOMPARE(lines.mid(lines.size() - 2), (QStringList{QStringLiteral("RECONNECT %1 -> ok").arg(address),
                                                      QStringLiteral("FC43 start=0 count=3 -> exception 1")}));
    for (const QString &line : lines.mid(0, lines.size() - 2))
        QVERIFY2(line.startsWith(QLatin1String("TIMEOUT ")), qPrintable(line));
    unit.GetStatus();
    QCOMPARE(recorder.take().size(), 3);

    // A connection the unit closed is let go, then made again.
    sim.dropConnections();
    // Waits until the simulator has really let go, so the next refresh meets a closed connection.
    QVERIFY(QTest::qWaitFor([&] { return sim.connectionCount() == 0; }, 2000));
    unit.GetStatus();
    lines = recorder.take();
    // DROPPED, RECONNECT, the identity read and the three reads of the refresh.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QStringLiteral("DROPPED %1 closed by the unit").arg(address));
    QCOMPARE(lines[1], QStringLiteral("RECONNECT %1 -> ok").arg(address));

    // A refused connect carries the error as the window shows it.
    sim.stop();
    QVERIFY(fails([&] { unit.Connect(); }));
    lines = recorder.take();
    QCOMPARE(lines.size(), 1);
    // Only the start is compared, which leaves the wording after the number free.
    QVERIFY2(lines[0].startsWith(QStringLiteral("CONNECT %1 -> error 30001 ").arg(address)), qPrintable(lines[0]));
    QCOMPARE(recorder.bad(), QStringList());
}

void TestTransactionTrace::traceFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("trace.log"));
    UnitSimulator sim;
    QVERIFY(sim.start());
    // The second run opens the same path again, which shows that open() appends and does not
    // truncate.
    for (int run = 0; run < 2; ++run) {
        QString error;
        auto writer = VELTRALib::TraceWriter::open(path, &error);
        QVERIFY2(writer, qPrintable(error));
        ModbusVeltra unit;
        // The writer is declared before the unit and so outlives it, keeping the observer pointer
        // valid until the unit is gone.
        unit.setTransactionObserver(writer.get());
        pointAt(unit, sim);
        unit.GetStatus();
    }
    // Each run appends its own block: a start mark and five lines.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Two runs of one mark, one connect, the identity read and three reads: 2 x 6. The empty part
    // after the last newline is skipped.
    QCOMPARE(lines.size(), 12);
    static const QRegularExpression mark(
        QStringLiteral("^TRACE START \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    // The blocks start at 0 and 6, so their connects are at 1 and 7 and their last reads at 5 and
    // 11.
    for (int at : {0, 6}) {
        QVERIFY2(mark.match(lines[at]).hasMatch(), qPrintable(lines[at]));
        QVERIFY(lines[at + 1].contains(QLatin1String(" CONNECT 127.0.0.1:")));
        QVERIFY(lines[at + 5].contains(QLatin1String(" FC01 start=0 count=10 -> ")));
    }

    QString error;
    // A missing directory is not created: open() returns null and fills in the error text.
    QVERIFY(!VELTRALib::TraceWriter::open(dir.filePath(QStringLiteral("no/such/dir/trace.log")), &error));
    QVERIFY(!error.isEmpty());
}

VELTRA_GUILESS_TEST_MAIN(TestTransactionTrace)
#include "tst_transactiontrace.moc"
