// How soon the bridge knows: readings brought by the unit's event datagrams
// and by its return after an outage, in-process against the simulator.

#include "bridgerig.h"
#include "guardedtest.h"
#include "httptestclient.h"
#include "loopbackudp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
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

    QSignalSpy readings(service.get(), &bridge::Bridge::readingArrived);
    const quint64 before = rig.sim.requestCount();
    QElapsedTimer elapsed;
    elapsed.start();
    // Datagrams as fast as this thread sends them until the flood has
    // brought five readings; the bridge keeps taking them meanwhile.
    QUdpSocket sender;
    int sent = 0;
    while (readings.count() < 5 && elapsed.elapsed() < 20000) {
        for (int i = 0; i < 50; ++i, ++sent)
            sender.writeDatagram("DI05 ON CNT=" + QByteArray::number(sent), QHostAddress::LocalHost,
                                 settings.options.eventsPort);
        QCoreApplication::processEvents();
    }
    QCOMPARE(readings.count(), 5);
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

VELTRA_GUILESS_TEST_MAIN(tst_BridgeLive)
#include "tst_bridgelive.moc"
