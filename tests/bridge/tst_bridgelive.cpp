// How soon the bridge knows: readings brought by the unit's event datagrams
// and by its return after an outage, in-process against the simulator.

#include "bridgerig.h"
#include "guardedtest.h"
#include "httptestclient.h"
#include "latestreading.h"
#include "loopbackudp.h"
#include "statusbody.h"
#include "unitstatus.h"
#include "unittext.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QUdpSocket>

using testsupport::UnitRig;

namespace {

// The requests of one reading: inputs, counters, outputs.
constexpr quint64 kRequestsPerReading = 3;
// The schedule's first reading only, within any test.
constexpr int kNoSchedule = 600000;

} // namespace

class tst_BridgeLive : public QObject
{
    Q_OBJECT

private slots:
    void aDatagramBringsAReadingAtOnce();
    void aFloodReadsAtMostOnceAGap();
    void theUnitsReturnBringsAReading();
    void bodiesAreBuiltOncePerReading();
    void metricsPassPromtool();
    void everyChangeReachesTheMainThread();
};

void tst_BridgeLive::aDatagramBringsAReadingAtOnce()
{
    UnitRig rig;
    auto settings = UnitRig::bridgeSettings(0);
    settings.options.intervalMs = kNoSchedule;
    settings.options.eventsPort = testsupport::freeUdpPort();
    rig.sim.setEventTarget(QStringLiteral("127.0.0.1"), settings.options.eventsPort);
    QVERIFY(rig.sim.start());
    settings.options.port = rig.sim.port();
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);

    rig.sim.setInput(4, true);
    QTRY_COMPARE(service->state().reading->status.channels[3], 1);
    QCOMPARE(service->state().reading->status.channels[VELTRALib::kInputChannels + 3], 1);
    rig.sim.setInput(4, false);
    QTRY_COMPARE(service->state().reading->status.channels[3], 0);
}

void tst_BridgeLive::aFloodReadsAtMostOnceAGap()
{
    UnitRig rig;
    auto settings = UnitRig::bridgeSettings(0);
    settings.options.intervalMs = kNoSchedule;
    settings.options.eventsPort = testsupport::freeUdpPort();
    settings.options.eventReadGapMs = 100;
    QVERIFY(rig.sim.start());
    settings.options.port = rig.sim.port();
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);

    const quint64 readingsBefore = service->readingsTaken();
    const quint64 before = rig.sim.requestCount();
    QElapsedTimer elapsed;
    elapsed.start();
    // Datagrams as fast as this thread sends them until the flood has
    // brought five readings; the bridge keeps taking them meanwhile.
    QUdpSocket sender;
    int sent = 0;
    while (service->readingsTaken() - readingsBefore < 5 && elapsed.elapsed() < 20000) {
        for (int i = 0; i < 50; ++i, ++sent)
            sender.writeDatagram("DI05 ON CNT=" + QByteArray::number(sent), QHostAddress::LocalHost,
                                 settings.options.eventsPort);
        QCoreApplication::processEvents();
    }
    QVERIFY(service->readingsTaken() - readingsBefore >= 5);
    const quint64 reads = (rig.sim.requestCount() - before) / kRequestsPerReading;
    const qint64 gaps = elapsed.elapsed() / settings.options.eventReadGapMs;
    // One a gap at most, and the first at once.
    QVERIFY2(reads <= quint64(gaps) + 1, qPrintable(QStringLiteral("%1 readings in %2 gaps").arg(reads).arg(gaps)));
    // A flood indeed, not a few datagrams a gap.
    QVERIFY2(sent > 1000, qPrintable(QString::number(sent)));
}

void tst_BridgeLive::theUnitsReturnBringsAReading()
{
    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto settings = UnitRig::bridgeSettings(rig.sim.port());
    settings.options.intervalMs = kNoSchedule;
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);

    rig.sim.stop();
    // A write finds the unit gone and takes the link down.
    testsupport::httpRequest(service->httpPort(), "PUT", "/api/v1/relay/1", R"({"on": true})",
                             "Authorization: Bearer test-token\r\n");
    QTRY_VERIFY(!service->state().link.up);
    QSignalSpy readings(service.get(), &bridge::Bridge::readingArrived);
    rig.sim.setInput(2, true);
    QVERIFY(rig.sim.start());
    // Read as soon as the connection is back, not at the next slot.
    QTRY_VERIFY(readings.count() >= 1);
    QVERIFY(service->state().link.up);
    QCOMPARE(service->state().reading->status.channels[1], 1);
}

void tst_BridgeLive::bodiesAreBuiltOncePerReading()
{
    UnitRig rig;
    rig.sim.setInput(2, true);
    rig.sim.setCounter(3, -7);
    QVERIFY(rig.sim.start());
    auto settings = UnitRig::bridgeSettings(rig.sim.port());
    settings.options.intervalMs = kNoSchedule;
    settings.options.eventsPort = testsupport::freeUdpPort();
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);
    const quint16 port = service->httpPort();

    // The body as the bridge wrote it anew for every request, the reading's
    // age and the pulses' time left as of now.
    const auto fresh = [&](bridge::SteadyClock::time_point now) {
        const bridge::BridgeState &state = service->state();
        unittext::JsonObject object = VELTRALib::channelsObject(state.reading->status);
        object.add(u"time", unittext::isoTime(state.reading->time))
            .add(u"age_ms", qint64(std::chrono::duration_cast<std::chrono::milliseconds>(now - state.reading->taken).count()))
            .add(u"identity", state.reading->status.identity);
        QList<QByteArray> pulses;
        for (const bridge::PendingPulse &pulse : state.pulses)
            pulses.append(unittext::JsonObject()
                              .add(u"output", pulse.output.name())
                              .add(u"off_in_ms", qint64(std::max<qint64>(
                                                     0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            pulse.offAt - now).count())))
                              .compact());
        object.addJson(u"pulses", unittext::jsonArray(pulses));
        object.addJson(u"link", bridge::linkJson(state.link));
        object.addBool(u"writable", state.writable);
        return object.indented();
    };

    QVERIFY(testsupport::httpRequest(port, "GET", "/api/v1/status"));
    QVERIFY(testsupport::httpRequest(port, "GET", "/metrics"));
    const quint64 statusBuilds = service->statusBody().builds();
    const quint64 metricsBuilds = service->metrics().builds();
    for (int i = 0; i < 20; ++i) {
        const auto status = testsupport::httpRequest(port, "GET", "/api/v1/status");
        QVERIFY(status);
        QCOMPARE(status->status, 200);
        QVERIFY(testsupport::httpRequest(port, "GET", "/metrics"));
    }
    QCOMPARE(service->statusBody().builds(), statusBuilds);
    QCOMPARE(service->metrics().builds(), metricsBuilds);
    const auto now = bridge::SteadyClock::now() + std::chrono::milliseconds(1234);
    QCOMPARE(service->statusBody().indented(now), fresh(now));

    // A reading (brought by a datagram; it changes nothing, so the main
    // thread takes it with the next request) builds each once more.
    const quint64 readingsBefore = service->readingsTaken();
    testsupport::sendDatagram(settings.options.eventsPort, "DI02 ON CNT=1");
    QTRY_COMPARE(service->readingsTaken(), readingsBefore + 1);
    for (int i = 0; i < 5; ++i) {
        QVERIFY(testsupport::httpRequest(port, "GET", "/api/v1/status"));
        QVERIFY(testsupport::httpRequest(port, "GET", "/metrics"));
    }
    QCOMPARE(service->statusBody().builds(), statusBuilds + 1);
    QCOMPARE(service->metrics().builds(), metricsBuilds + 1);

    // With a pulse pending, its time left is written per request as well.
    const auto pulse = testsupport::httpRequest(port, "PUT", "/api/v1/relay/5", R"({"pulse_ms": 60000})",
                                                "Authorization: Bearer test-token\r\n");
    QVERIFY(pulse);
    QCOMPARE(pulse->status, 200);
    QTRY_COMPARE(service->state().pulses.size(), 1);
    for (const int ms : {0, 700, 59000, 61000}) {
        const auto at = bridge::SteadyClock::now() + std::chrono::milliseconds(ms);
        QCOMPARE(service->statusBody().indented(at), fresh(at));
    }
}

void tst_BridgeLive::metricsPassPromtool()
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian's prometheus package has it)");
    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto settings = UnitRig::bridgeSettings(rig.sim.port());
    settings.options.eventsPort = testsupport::freeUdpPort();
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);
    testsupport::sendDatagram(settings.options.eventsPort, "DI01 ON CNT=1");
    const auto check = [&](const char *when) {
        const auto reply = testsupport::httpRequest(service->httpPort(), "GET", "/metrics");
        QVERIFY(reply);
        QProcess lint;
        lint.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        QVERIFY(lint.waitForStarted());
        lint.write(reply->body);
        lint.closeWriteChannel();
        QVERIFY(lint.waitForFinished(10000));
        const QByteArray said = lint.readAllStandardOutput() + lint.readAllStandardError();
        QVERIFY2(lint.exitCode() == 0 && said.trimmed().isEmpty(), qPrintable(QString::fromLatin1(when) + ": " + said));
    };
    check("link up");
    rig.sim.stop(); // errors and reconnect attempts counted
    QTRY_VERIFY(!service->state().link.up);
    check("link down");
}

// The hand-over from the unit's thread: told at a change (once until taken)
// or after a quiet stretch; every change taken in order, even two within
// one look of the main thread (an input on and off again), none lost.
void tst_BridgeLive::everyChangeReachesTheMainThread()
{
    using namespace std::chrono_literals;
    const auto t0 = bridge::SteadyClock::now();
    const auto reading = [&](std::chrono::milliseconds at, qint32 input1) {
        bridge::Reading r;
        r.status.channels[0] = input1;
        r.taken = t0 + at;
        return r;
    };
    const auto inputs = [](const std::vector<bridge::Reading> &taken) {
        QList<qint32> out;
        for (const bridge::Reading &r : taken)
            out << r.status.channels[0];
        return out;
    };
    bridge::LatestReading readings(5000ms);
    QVERIFY(readings.take().empty());
    QVERIFY(readings.put(reading(0ms, 0)));    // the first
    QVERIFY(!readings.put(reading(100ms, 0))); // nothing changed
    QVERIFY(!readings.put(reading(200ms, 1))); // a change, but told already
    QCOMPARE(inputs(readings.take()), QList<qint32>({0, 1}));

    QVERIFY(!readings.put(reading(300ms, 1)));
    const auto newest = readings.take();
    QCOMPARE(inputs(newest), QList<qint32>({1}));
    QCOMPARE(newest.front().taken, t0 + 300ms);
    QVERIFY(readings.take().empty());

    QVERIFY(readings.put(reading(400ms, 0)));
    QVERIFY(!readings.put(reading(500ms, 1)));
    QVERIFY(!readings.put(reading(600ms, 1)));
    QCOMPARE(inputs(readings.take()), QList<qint32>({0, 1, 1}));

    QVERIFY(!readings.put(reading(5400ms, 1))); // quiet, not for long enough
    QVERIFY(readings.put(reading(5600ms, 1)));  // quiet for 5 s: told
    readings.take();
    QVERIFY(readings.put(reading(5700ms, 1), true)); // one a datagram asked for
    QCOMPARE(readings.count(), 10u);

    // The main thread held up: the oldest changes go, the newest stays.
    readings.take();
    for (size_t i = 0; i < bridge::LatestReading::kMaxChanges + 10; ++i)
        readings.put(reading(6000ms + std::chrono::milliseconds(i), qint32(i % 2)));
    const auto held = readings.take();
    QCOMPARE(held.size(), bridge::LatestReading::kMaxChanges);
    QCOMPARE(held.back().status.channels[0], qint32((bridge::LatestReading::kMaxChanges + 9) % 2));
}

VELTRA_BRIDGE_TEST_MAIN(tst_BridgeLive)
#include "tst_bridgelive.moc"
