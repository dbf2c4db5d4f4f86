// The component's link supervision against the in-process simulator: a dead
// unit makes the first call fail by its time-out and every further call fail
// without an attempt of its own, the component reconnects by itself, and
// Connect, a new address and the component's end never wait for a pending
// attempt.

#include "deviceerrors.h"
#include "deadunit.h"
#include "guardedtest.h"
#include "modbusveltra.h"
#include "numberederror.h"
#include "unitsimulator.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using VELTRALib::DeviceError;
using VELTRALib::LinkState;
using VELTRALib::ModbusVeltra;

namespace {

constexpr int kTimeOutMs = 1000;

struct Outcome {
    qint32 number = 0;
    QString description;
};

Outcome outcomeOf(const std::function<void()> &call)
{
    Outcome outcome;
    try {
        call();
    } catch (const NumberedError &error) {
        outcome.number = error.number();
        outcome.description = error.description();
    }
    return outcome;
}

void pointAt(ModbusVeltra &unit, quint16 port, VELTRALib::Backoff backoff = {10ms, 40ms, 0.2})
{
    unit.HostIP(QStringLiteral("127.0.0.1"));
    unit.RemotePort(port);
    unit.TimeOut(kTimeOutMs);
    unit.setBackoff(backoff);
}

// Counts what the component reports, from whichever thread. A call's own
// attempts and requests run on the calling thread, background attempts on
// their own: what the test's thread reported is what its calls did on the
// network.
class Counter final : public VELTRALib::TransactionObserver
{
public:
    void transaction(const VELTRALib::Transaction &record) noexcept override
    {
        if (record.kind == VELTRALib::Transaction::Kind::Reconnect)
            ++reconnects;
        if (std::this_thread::get_id() == m_caller)
            ++byCaller;
    }
    std::atomic<int> reconnects{0};
    std::atomic<int> byCaller{0};

private:
    const std::thread::id m_caller = std::this_thread::get_id();
};

bool worksAgain(ModbusVeltra &unit)
{
    return QTest::qWaitFor([&] { return outcomeOf([&] { unit.GetStatus(); }).number == 0; }, 5000);
}

} // namespace

class tst_LinkSupervision : public QObject
{
    Q_OBJECT

private slots:
    void deadUnitFailsAtOnceAndComesBack_data();
    void deadUnitFailsAtOnceAndComesBack();
    void connectIsARealAttemptAndStartsAfresh();
    void newAddressAndEndDoNotWaitForAPendingAttempt_data();
    void newAddressAndEndDoNotWaitForAPendingAttempt();
};

void tst_LinkSupervision::deadUnitFailsAtOnceAndComesBack_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("expected");
    QTest::newRow("refusing") << QStringLiteral("refusing") << int(DeviceError::ConnectionRefused);
    QTest::newRow("dropping connection attempts") << QStringLiteral("dropping") << int(DeviceError::TimedOut);
    QTest::newRow("accepting, never answering") << QStringLiteral("silent") << int(DeviceError::TimedOut);
}

void tst_LinkSupervision::deadUnitFailsAtOnceAndComesBack()
{
    QFETCH(QString, kind);
    QFETCH(int, expected);
    UnitSimulator sim;
    QVERIFY(sim.start());
    ModbusVeltra unit;
    Counter counter;
    unit.setTransactionObserver(&counter);
    QCOMPARE(unit.linkState().state, LinkState::State::Unknown);
    pointAt(unit, sim.port());
    unit.GetStatus();
    QCOMPARE(unit.linkState().state, LinkState::State::Up);
    QVERIFY(counter.byCaller > 0); // the call's own connection and requests are seen

    testsupport::DeadUnit dead(sim, testsupport::DeadUnit::kindOf(kind));

    // The call that finds the unit gone ends by itself, with what the unit
    // did (refused, or let the time-out run out).
    const Outcome first = outcomeOf([&] { unit.GetStatus(); });
    QCOMPARE(first.number, expected);
    LinkState state = unit.linkState();
    QCOMPARE(state.state, LinkState::State::Down);
    QCOMPARE(state.error, expected);

    // Every further call fails at once with what the latest real attempt
    // said, for as long as the unit stays away, while attempts go on behind
    // it; an output command too. At once: none of them tries the unit itself.
    QVERIFY(QTest::qWaitFor([&] { return counter.reconnects > 0; }, 5000));
    const int byCallerBefore = counter.byCaller;
    for (int i = 0; i < 10; ++i) {
        const Outcome next = outcomeOf([&] {
            if (i % 2)
                unit.SetDo2({1, -1});
            else
                unit.GetStatus();
        });
        state = unit.linkState();
        QCOMPARE(next.number, expected);
        QCOMPARE(next.description, state.description);
    }
    QCOMPARE(counter.byCaller.load(), byCallerBefore);
    QCOMPARE(sim.tr(1), false);

    // Back: the next call after a successful attempt simply works.
    QVERIFY(dead.revive());
    sim.setInput(5, true);
    QVERIFY(worksAgain(unit));
    QCOMPARE(unit.GetDi(5).toInt(), 1);
    state = unit.linkState();
    QCOMPARE(state.state, LinkState::State::Up);
    QCOMPARE(state.reconnects, quint64(1));
}

void tst_LinkSupervision::connectIsARealAttemptAndStartsAfresh()
{
    UnitSimulator sim;
    QVERIFY(sim.start());
    ModbusVeltra unit;
    // A back-off so long that no background attempt comes in this test.
    pointAt(unit, sim.port(), {std::chrono::hours(1), std::chrono::hours(1), 0.0});
    unit.GetStatus();
    sim.stop();
    QCOMPARE(outcomeOf([&] { unit.GetStatus(); }).number, int(DeviceError::ConnectionRefused));
    QVERIFY(sim.start());
    // Still down: nothing has tried again yet.
    QCOMPARE(outcomeOf([&] { unit.GetStatus(); }).number, int(DeviceError::ConnectionRefused));

    unit.Connect();
    QCOMPARE(unit.linkState().state, LinkState::State::Up);
    QCOMPARE(unit.InfoText3().toString(), QStringLiteral("VELTRA VX-1610 1.00"));
    unit.GetStatus();
}

void tst_LinkSupervision::newAddressAndEndDoNotWaitForAPendingAttempt_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("new port") << QStringLiteral("port");
    QTest::newRow("new host") << QStringLiteral("host");
    QTest::newRow("Connect") << QStringLiteral("connect");
    QTest::newRow("end of the component") << QStringLiteral("end");
}

void tst_LinkSupervision::newAddressAndEndDoNotWaitForAPendingAttempt()
{
    QFETCH(QString, what);
    UnitSimulator sim;
    QVERIFY(sim.start());
    testsupport::FullBacklog unplugged;
    auto unit = std::make_unique<ModbusVeltra>();
    pointAt(*unit, unplugged.port(), {1ms, 1ms, 0.0});
    unit->TimeOut(200);
    QCOMPARE(outcomeOf([&] { unit->GetStatus(); }).number, int(DeviceError::TimedOut));
    // From now on every background attempt hangs in its handshake for an
    // hour: a change that waited for one would never come back within the
    // test's run.
    unit->TimeOut(3600 * 1000);

    const Outcome change = outcomeOf([&] {
        if (what == QLatin1String("port")) {
            unit->RemotePort(sim.port());
        } else if (what == QLatin1String("host")) {
            unit->HostIP(QStringLiteral("::1"));
            unit->HostIP(QStringLiteral("127.0.0.1"));
            unit->RemotePort(sim.port());
        } else if (what == QLatin1String("connect")) {
            unit->RemotePort(sim.port());
            unit->Connect();
        } else {
            unit.reset();
        }
    });
    QCOMPARE(change.number, 0);
    if (!unit)
        return;
    // The new address is a new unit: the first call makes a real attempt.
    unit->GetStatus();
    QCOMPARE(unit->linkState().state, LinkState::State::Up);
    QCOMPARE(unit->linkState().reconnects, quint64(0));
}

VELTRA_GUILESS_TEST_MAIN(tst_LinkSupervision)
#include "tst_linksupervision.moc"
