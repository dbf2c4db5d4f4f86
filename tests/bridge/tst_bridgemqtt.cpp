// The bridge's MQTT side in-process against the simulated unit and the real
// broker of the bridge_broker fixture.

#include "bridgerig.h"
#include "guardedtest.h"
#include "httptestclient.h"
#include "loopbackudp.h"
#include "mqttprobe.h"
#include "ownbroker.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

using testsupport::MqttProbe;
using testsupport::UnitRig;

namespace {

// Topics of their own for every test and every run.
QString uniqueId()
{
    // The counter tells the tests of one process apart, the process id the runs. Process 4321
    // gives t4321x1, then t4321x2. Retained messages outlive the test that published them, so a
    // reused id would meet states and commands of an earlier one.
    static int next = 0;
    return QStringLiteral("t%1x%2").arg(QCoreApplication::applicationPid()).arg(++next);
}

// Call it after rig.sim.start(), as the tests here do: the simulator's port is read at this
// moment. Commands are off unless asked for, so a test that expects writes passes true.
bridge::Bridge::Settings mqttSettings(const UnitRig &rig, quint16 brokerPort, const QString &id, bool commands = false)
{
    auto settings = UnitRig::bridgeSettings(rig.sim.port());
    settings.options.mqtt = bridge::Endpoint{QStringLiteral("127.0.0.1"), brokerPort};
    settings.options.id = id;
    settings.options.mqttCommands = commands;
    return settings;
}

// The subscriptions the broker logged for the bridge of this id.
QStringList bridgeSubscriptions(const QString &log, const QString &id)
{
    // Matches a log line such as "1700000000: veltra-bridge-t4321x1 1 veltra/t4321x1/tr/+/set" and
    // captures the topic filter at its end. The id goes into the pattern unescaped, which works
    // because uniqueId() yields only letters and digits. MultilineOption lets ^ and $ match at
    // every line of the log instead of only at its two ends.
    const QRegularExpression line(QStringLiteral("^\\d+: veltra-bridge-%1 \\d (\\S+)$").arg(id),
                                  QRegularExpression::MultilineOption);
    QStringList patterns;
    // Filters come out in log order with repeats kept, so a bridge that subscribes again after a
    // reconnect adds its filters a second time.
    for (auto match = line.globalMatch(log); match.hasNext();)
        patterns << match.next().captured(1);
    return patterns;
}

QString fileText(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives a null string, which holds no subscription lines.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// Every test builds its own rig, id and bridge, so none depends on another having run. Qt Test
// takes each private slot as a test, except the one ending in _data, which supplies the rows of
// the test it is named after.
class tst_BridgeMqtt : public QObject
{
    Q_OBJECT

private slots:
    void retainedStatesAtConnectThenOnChangeOnly();
    void commandsWriteAndPublishTheReadBack();
    void withoutCommandsNothingIsSubscribedAndOutputsAreReadOnly();
    void aRetainedCommandIsNeverExecutedAndIsCleared();
    void aRetainedCommandIsNeverExecutedAfterABrokerRestart();
    void eventsOnlyFromTheUnit_data();
    void eventsOnlyFromTheUnit();
    void availabilityFollowsTheUnitLink();
    void discoveryConfigsAndTheirRemoval();
    void tlsWithAPassword();
};

void tst_BridgeMqtt::retainedStatesAtConnectThenOnChangeOnly()
{
    VELTRA_REQUIRE_BROKER(broker);
    UnitRig rig;
    // Set before the bridge starts, so that its first reading already holds values that differ
    // from the OFF and 0 of untouched channels.
    rig.sim.setInput(3, true);
    rig.sim.setCounter(2, -5);
    rig.sim.setRelay(4, true);
    rig.sim.setTr(2, true);
    QVERIFY(rig.sim.start());
    const QString id = uniqueId();
    const QString base = QStringLiteral("veltra/%1/").arg(id);
    MqttProbe probe(broker->port);
    QVERIFY(probe.isConnected());
    // Subscribed before the bridge exists: the message counts below are only right if the probe
    // has heard everything from the first publication on.
    probe.subscribe(base + QLatin1Char('#'));

    auto settings = mqttSettings(rig, broker->port, id);
    settings.options.eventsPort = testsupport::freeUdpPort();
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_COMPARE(probe.last(base + "availability"), QByteArray("online"));
    // Only this compare and the one before it wait. Those that follow look once, so they rely on
    // the other states having arrived by the time tr/2 has.
    QTRY_COMPARE(probe.last(base + "tr/2"), QByteArray("ON"));
    QCOMPARE(probe.last(base + "di/3"), QByteArray("ON"));
    QCOMPARE(probe.last(base + "di/1"), QByteArray("OFF"));
    QCOMPARE(probe.last(base + "counter/2"), QByteArray("-5"));
    // Untouched channels are published too. This one and relay/8 are the last of their kind, which
    // shows that the numbering runs to the end.
    QCOMPARE(probe.last(base + "counter/16"), QByteArray("0"));
    QCOMPARE(probe.last(base + "relay/4"), QByteArray("ON"));
    QCOMPARE(probe.last(base + "relay/8"), QByteArray("OFF"));
    QCOMPARE(probe.last(base + "tr/1"), QByteArray("OFF"));

    rig.sim.setInput(5, true);
    QTRY_COMPARE(probe.last(base + "di/5"), QByteArray("ON"));
    // Three more readings with nothing changed give a bridge that publishes at every reading the
    // chance to show itself: di/1 would then have more than its one message.
    const quint64 readingsBefore = service->readingsTaken();
    QTRY_VERIFY(service->readingsTaken() >= readingsBefore + 3);
    // Published once at connect, then only what changed.
    QCOMPARE(probe.messages(base + "di/1").size(), 1);
    // OFF at connect and ON after the change.
    QCOMPARE(probe.messages(base + "di/5").size(), 2);
    QCOMPARE(probe.messages(base + "counter/5").size(), 2); // the rising edge counted

    // Retained: a subscriber that comes later is told at once.
    MqttProbe late(broker->port);
    late.subscribe(base + "di/3");
    QTRY_COMPARE(late.messages(base + "di/3").size(), 1);
    // The broker sets the retained flag only on messages it had stored before the subscription, so
    // the flag tells a stored state from a live one.
    QVERIFY(late.messages(base + "di/3").first().retained);

    // The datagram's text is passed on unchanged as the event's payload. It must not be retained,
    // or a later subscriber would take an old event for a new one.
    testsupport::sendDatagram(settings.options.eventsPort, "DI03 OFF CNT=1");
    QTRY_COMPARE(probe.last(base + "event"), QByteArray("DI03 OFF CNT=1"));
    QVERIFY(!probe.messages(base + "event").first().retained);
}

void tst_BridgeMqtt::commandsWriteAndPublishTheReadBack()
{
    VELTRA_REQUIRE_BROKER(broker);
    UnitRig rig;
    // The unit will leave this relay off when told to switch it on, which is needed for the
    // read-back check further down.
    rig.sim.setRelayRefuses(6, true);
    QVERIFY(rig.sim.start());
    const QString id = uniqueId();
    const QString base = QStringLiteral("veltra/%1/").arg(id);
    MqttProbe probe(broker->port);
    probe.subscribe(base + QLatin1Char('#'));
    auto service = testsupport::startBridge(mqttSettings(rig, broker->port, id, true));
    QVERIFY(service);
    // This wait ensures the bridge is connected before the first command is sent, and it accounts
    // for the first of the two relay/6 messages counted below.
    QTRY_COMPARE(probe.last(base + "relay/6"), QByteArray("OFF"));

    probe.publish(base + "relay/3/set", "ON");
    // Two separate steps are awaited: the write has reached the unit, then the state read back
    // from it has been published.
    QTRY_VERIFY(rig.sim.relay(3));
    QTRY_COMPARE(probe.last(base + "relay/3"), QByteArray("ON"));
    probe.publish(base + "tr/1/set", "ON");
    QTRY_VERIFY(rig.sim.tr(1));
    probe.publish(base + "relay/3/set", "OFF");
    QTRY_VERIFY(!rig.sim.relay(3));
    QTRY_COMPARE(probe.last(base + "relay/3"), QByteArray("OFF"));

    // Refused: the read-back is published again, so a switch shown as asked
    // snaps back.
    probe.publish(base + "relay/6/set", "ON");
    // The state is OFF before and after, so its value alone would prove nothing. Only the second
    // message shows that the bridge published it again.
    QTRY_COMPARE(probe.messages(base + "relay/6").size(), 2);
    QCOMPARE(probe.last(base + "relay/6"), QByteArray("OFF"));
    QVERIFY(!rig.sim.relay(6));

    // Ignored; the valid command after them shows they were all taken in turn.
    for (const char *topic : {"relay/1/set", "relay/1/set", "relay/1/set", "relay/9/set", "relay/x/set", "tr/0/set"})
        probe.publish(base + QLatin1String(topic), QByteArray(topic).contains("/1/") ? QByteArray("on") : QByteArray("ON"));
    // Relay 1 is a real output that gets only bad payloads, lower-case "on" and this oversized
    // one, so it tests the payload check. The topics with 9, x and 0 carry a valid ON, so there
    // only the output is wrong.
    probe.publish(base + "relay/1/set", QByteArray(100000, 'O'));
    probe.publish(base + "relay/2/set", "ON");
    QTRY_VERIFY(rig.sim.relay(2));
    QVERIFY(!rig.sim.relay(1));
    // Relay 3 on, tr 1 on, relay 3 off, relay 6 on and relay 2 on. The refused write to relay 6
    // counts, the ignored commands do not.
    QCOMPARE(rig.writes(), 5);

    // A button's press pulses its output for the configured time; anything
    // but PRESS, or a press of an output that does not exist, is ignored.
    probe.publish(base + "relay/4/pulse", "ON");
    probe.publish(base + "relay/9/pulse", "PRESS");
    // The one valid press comes last, so once its pulse is seen the two before it have had their
    // turn.
    probe.publish(base + "tr/2/pulse", "PRESS");
    QTRY_VERIFY(rig.sim.tr(2));
    // Both ON checks must succeed while the pulse lasts, because the OFF that ends it replaces the
    // last message. A configured pulse shorter than the polling step could be missed.
    QTRY_COMPARE(probe.last(base + "tr/2"), QByteArray("ON"));
    QTRY_VERIFY(!rig.sim.tr(2));
    // The five writes from above plus two for the pulse. Any write caused by the two ignored
    // presses would raise the count.
    QCOMPARE(rig.writes(), 7); // on and off
    QVERIFY(!rig.sim.relay(4));
}

void tst_BridgeMqtt::withoutCommandsNothingIsSubscribedAndOutputsAreReadOnly()
{
    VELTRA_REQUIRE_BROKER(broker);
    UnitRig rig;
    QVERIFY(rig.sim.start());
    const QString id = uniqueId();
    const QString base = QStringLiteral("veltra/%1/").arg(id);
    MqttProbe probe(broker->port);
    // Discovery topics lie outside the bridge's own base topic, so they need a subscription of
    // their own.
    probe.subscribe(QStringLiteral("homeassistant/+/%1/+/config").arg(id));
    probe.subscribe(base + QLatin1Char('#'));
    auto settings = mqttSettings(rig, broker->port, id);
    settings.options.haDiscovery = true;
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    // The bridge would have subscribed before it said online.
    QTRY_COMPARE(probe.last(base + "availability"), QByteArray("online"));
    // An empty list is expected, not merely one without set topics: without commands the bridge
    // has no reason to listen to anything.
    QCOMPARE(bridgeSubscriptions(fileText(broker->logFile), id), QStringList());
    probe.publish(base + "relay/3/set", "ON");
    probe.publish(base + "tr/1/set", "ON");

    const QString readOnly = QStringLiteral("homeassistant/binary_sensor/%1/do3/config").arg(id);
    // The probe reports "(none)" for a topic it has heard nothing on. That differs from an empty
    // payload, which is how a cleared config arrives, so the checks for cleared topics below
    // cannot pass on silence.
    QTRY_VERIFY(probe.last(readOnly) != "(none)");
    const QJsonObject relay = QJsonDocument::fromJson(probe.last(readOnly)).object();
    QCOMPARE(relay.value("state_topic").toString(), base + "relay/3");
    QCOMPARE(relay.value("payload_on").toString(), QStringLiteral("ON"));
    // Without a command topic the output is shown but cannot be switched. Its state topic is the
    // same as with commands.
    QVERIFY(!relay.contains("command_topic"));
    QVERIFY(!QJsonDocument::fromJson(probe.last(QStringLiteral("homeassistant/binary_sensor/%1/tr2/config").arg(id)))
                 .object()
                 .contains("command_topic"));
    // A switch left by a run with commands is taken away.
    QCOMPARE(probe.last(QStringLiteral("homeassistant/switch/%1/do3/config").arg(id)), QByteArray());
    // So is a button: it would command nothing.
    QTRY_COMPARE(probe.last(QStringLiteral("homeassistant/button/%1/do3_pulse/config").arg(id)), QByteArray());
    // The probe is subscribed to the base topic and so hears its own command come back. From then
    // on an unmoved relay means that the bridge did not act, not that the command was still on its
    // way.
    QTRY_COMPARE(probe.messages(base + "relay/3/set").size(), 1); // the broker had it to deliver
    QVERIFY(!rig.sim.relay(3));
    QVERIFY(!rig.sim.tr(1));
    QCOMPARE(rig.writes(), 0);
}

void tst_BridgeMqtt::aRetainedCommandIsNeverExecutedAndIsCleared()
{
    VELTRA_REQUIRE_BROKER(broker);
    UnitRig rig;
    QVERIFY(rig.sim.start());
    const QString id = uniqueId();
    const QString base = QStringLiteral("veltra/%1/").arg(id);
    MqttProbe probe(broker->port);
    probe.subscribe(base + QLatin1Char('#'));
    // Left by a dashboard long ago.
    probe.publish(base + "relay/3/set", "ON", true);
    probe.publish(base + "tr/2/set", "ON", true);
    probe.publish(base + "relay/4/pulse", "PRESS", true);
    // The last of the three to be published, so the broker holds them all before the bridge
    // connects.
    QTRY_COMPARE(probe.messages(base + "relay/4/pulse").size(), 1);

    auto service = testsupport::startBridge(mqttSettings(rig, broker->port, id, true));
    QVERIFY(service);
    // In MQTT an empty retained payload deletes what the broker has stored for the topic. The
    // bridge publishes one to the command topic, and the probe hears it as the topic's latest
    // message.
    QTRY_COMPARE(probe.last(base + "relay/3/set"), QByteArray());
    QTRY_COMPARE(probe.last(base + "tr/2/set"), QByteArray());
    QTRY_COMPARE(probe.last(base + "relay/4/pulse"), QByteArray());
    // The comparison is exact in content and order: one filter for each kind of output and
    // command, each subscribed once. A new command topic in the bridge has to be added here.
    QCOMPARE(bridgeSubscriptions(fileText(broker->logFile), id),
             QStringList({base + "relay/+/set", base + "tr/+/set", base + "relay/+/pulse", base + "tr/+/pulse"}));
    // A command published now is taken, after the retained ones were seen.
    probe.publish(base + "relay/2/set", "ON");
    QTRY_VERIFY(rig.sim.relay(2));
    QVERIFY(!rig.sim.relay(3));
    QVERIFY(!rig.sim.tr(2));
    // Only relay 2. A retained command carried out and then undone would leave the relays looking
    // right but would show in this count.
    QCOMPARE(rig.writes(), 1);

    // Nothing is left for the next start: a new subscriber hears no command.
    MqttProbe late(broker->port);
    late.subscribe(base + "relay/+/set");
    // Asked for after the command topics, this retained state serves as the end mark: when it has
    // arrived, a command still stored would have been delivered too, and the zero below means
    // something.
    late.subscribe(base + "relay/2");
    QTRY_COMPARE(late.last(base + "relay/2"), QByteArray("ON"));
    QCOMPARE(late.messages(base + "relay/3/set").size(), 0);
}

void tst_BridgeMqtt::aRetainedCommandIsNeverExecutedAfterABrokerRestart()
{
    // The test restarts its broker and gives it access rules, which it cannot do to the shared one
    // of the fixture.
    if (!testsupport::OwnBroker::available())
        QSKIP("mosquitto or mosquitto_passwd is not installed");
    UnitRig rig;
    QVERIFY(rig.sim.start());
    const QString id = uniqueId();
    const QString base = QStringLiteral("veltra/%1/").arg(id);
    // The bridge may not publish commands, so it cannot clear the retained
    // one: the broker offers it again after its restart.
    const QByteArray acl = QStringLiteral("user bridge\n"
                                          "topic write %1+\n"
                                          "topic write %1+/+\n"
                                          "topic read %1+/+/set\n"
                                          "user controller\n"
                                          "topic readwrite %1#\n")
                               .arg(base)
                               .toUtf8();
    // The bridge may write one and two levels below the base, enough for availability and relay/3.
    // A command topic such as relay/3/set lies three levels down, where it may only read, so its
    // attempt to clear the command has no effect. The controller may do both.
    testsupport::OwnBroker broker({{"bridge", "bridge-pw"}, {"controller", "controller-pw"}}, acl);
    QVERIFY(broker.start());
    {
        // The controller is gone again before the bridge starts, so what the bridge is offered
        // comes from the broker's store. Hearing the message back shows that the broker has taken
        // it.
        MqttProbe controller(broker.port(), "controller", "controller-pw");
        controller.subscribe(base + "relay/3/set");
        controller.publish(base + "relay/3/set", "ON", true);
        QTRY_COMPARE(controller.messages(base + "relay/3/set").size(), 1);
    }

    auto settings = mqttSettings(rig, broker.port(), id, true);
    settings.options.mqttUser = QStringLiteral("bridge");
    settings.mqttPassword = "bridge-pw";
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    // Runs once for each connection of the bridge. It waits until the bridge has subscribed,
    // checks that the old command is still stored, then sends a fresh one and waits for its relay.
    // The caller passes a relay that is still off, or the last wait would pass at once.
    const auto commandedAfterSubscribing = [&](int subscriptions, int relay) {
        // Four filters a connection, and the log is expected to carry on over the restart: 4 lines
        // the first time, 8 the second. The longer timeout has to cover the bridge's reconnect.
        QTRY_COMPARE_WITH_TIMEOUT(bridgeSubscriptions(broker.log(), id).size(), 4 * subscriptions, 10000);
        MqttProbe controller(broker.port(), "controller", "controller-pw");
        controller.subscribe(base + "relay/3/set");
        // Still retained: the bridge was not let clear it.
        QTRY_COMPARE(controller.last(base + "relay/3/set"), QByteArray("ON"));
        controller.publish(base + QStringLiteral("relay/%1/set").arg(relay), "ON");
        QTRY_VERIFY(rig.sim.relay(relay));
    };
    commandedAfterSubscribing(1, 5);
    // A failed check inside the lambda returns only from the lambda, so the test has to stop
    // itself here.
    if (QTest::currentTestFailed())
        return;
    // Relay 5 was commanded after the bridge had subscribed, so by now the stored command for
    // relay 3 has been offered and passed over.
    QVERIFY(!rig.sim.relay(3));

    // The bridge keeps running through the restart. It has to reconnect and subscribe by itself,
    // and is then offered the same stored command again.
    broker.stop();
    QVERIFY(broker.start());
    commandedAfterSubscribing(2, 6);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!rig.sim.relay(3));
    // Relays 5 and 6, one for each connection.
    QCOMPARE(rig.writes(), 2);
}

void tst_BridgeMqtt::eventsOnlyFromTheUnit_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QStringList>("eventsFrom");
    QTest::addColumn<QString>("listen");
    // Whether the sender's datagram is expected on the event topic. The unit's own datagram is
    // expected in every row, so an allowed address is accepted besides the unit and not instead of
    // it.
    QTest::addColumn<bool>("published");
    // The unit is 127.0.0.1.
    QTest::newRow("another loopback address") << "127.0.0.77" << QStringList() << QString() << false;
    QTest::newRow("::1, another family") << "::1" << QStringList() << QString() << false;
    // The matching address stands second, so the whole list has to be searched and not just its
    // first entry.
    QTest::newRow("allowed with --events-from") << "127.0.0.77" << QStringList{"10.0.0.9", "127.0.0.77"} << QString()
                                                << true;
    QTest::newRow("::1 allowed with --events-from") << "::1" << QStringList{"::1"} << QString() << true;
    // The list holds the IPv6-mapped form of an IPv4 sender. The two are written differently but
    // name the same host, and must compare as equal.
    QTest::newRow("mapped form allowed") << "127.0.0.77" << QStringList{"::ffff:127.0.0.77"} << QString() << true;
    QTest::newRow("the unit, bound on 127.0.0.1") << "127.0.0.1" << QStringList() << "127.0.0.1" << true;
}

void tst_BridgeMqtt::eventsOnlyFromTheUnit()
{
    QFETCH(QString, sender);
    QFETCH(QStringList, eventsFrom);
    QFETCH(QString, listen);
    QFETCH(bool, published);
    VELTRA_REQUIRE_BROKER(broker);
    const QHostAddress from(sender);
    QUdpSocket forger;
    // Binding fixes the source address that the bridge will see; port 0 lets the system choose a
    // free port. A host without this address, for instance one with IPv6 turned off, skips the
    // row.
    if (!forger.bind(from, 0))
        QSKIP(qPrintable(QStringLiteral("cannot send from %1 here").arg(sender)));
    UnitRig rig;
    QVERIFY(rig.sim.start());
    const QString id = uniqueId();
    const QString topic = QStringLiteral("veltra/%1/event").arg(id);
    MqttProbe probe(broker->port);
    probe.subscribe(QStringLiteral("veltra/%1/#").arg(id));
    auto settings = mqttSettings(rig, broker->port, id);
    settings.options.eventsPort = testsupport::freeUdpPort();
    settings.options.eventsFrom = eventsFrom;
    settings.options.eventsListen = listen;
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    // An availability message, whatever it says, shows that the bridge has reached the broker and
    // can pass events on.
    QTRY_VERIFY(!probe.messages(QStringLiteral("veltra/%1/availability").arg(id)).isEmpty());

    // A socket bound to an address of one family cannot send to the other, so the target follows
    // the sender.
    const QHostAddress to = from.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::LocalHostIPv6
                                                                             : QHostAddress::LocalHost;
    // "DI01 ON CNT=999" is 15 bytes long. A smaller result would mean that the datagram had not
    // been sent whole, and the rejected rows would then pass for the wrong reason.
    QCOMPARE(forger.writeDatagram("DI01 ON CNT=999", to, settings.options.eventsPort), qint64(15));
    // The unit's own datagram after it shows that it was handled.
    testsupport::sendDatagram(settings.options.eventsPort, "DI03 OFF CNT=1");
    QTRY_VERIFY(!probe.messages(topic).isEmpty() && probe.last(topic) == "DI03 OFF CNT=1");
    QStringList heard;
    for (const auto &message : probe.messages(topic))
        heard << QString::fromUtf8(message.payload);
    // All events are compared, in order, so a datagram published twice fails as well as one let
    // through wrongly.
    const QStringList expected =
        published ? QStringList{"DI01 ON CNT=999", "DI03 OFF CNT=1"} : QStringList{"DI03 OFF CNT=1"};
    QCOMPARE(heard, expected);
    const auto metrics = testsupport::httpRequest(service->httpPort(), "GET", "/metrics");
    QVERIFY(metrics);
    // The line breaks at both ends make this match a whole sample line: a count of 1 is not found
    // in 10, nor the name in a comment line.
    QVERIFY2(metrics->body.contains("\nveltra_events_rejected_total " + QByteArray(published ? "0" : "1") + '\n'),
             metrics->body.constData());
    // Rejected datagrams are not part of this total: 2 where the sender is allowed, 1 where only
    // the unit is heard.
    QVERIFY(metrics->body.contains("\nveltra_events_total " + QByteArray::number(expected.size()) + '\n'));
}

void tst_BridgeMqtt::availabilityFollowsTheUnitLink()
{
    VELTRA_REQUIRE_BROKER(broker);
    UnitRig rig;
    QVERIFY(rig.sim.start());
    const QString id = uniqueId();
    const QString availability = QStringLiteral("veltra/%1/availability").arg(id);
    MqttProbe probe(broker->port);
    probe.subscribe(availability);
    auto service = testsupport::startBridge(mqttSettings(rig, broker->port, id));
    QVERIFY(service);
    QTRY_COMPARE(probe.last(availability), QByteArray("online"));

    rig.sim.stop();
    QTRY_COMPARE(probe.last(availability), QByteArray("offline"));
    // The outage has to be stored at the broker as well, so that a subscriber arriving during it
    // is not told "online".
    MqttProbe late(broker->port);
    late.subscribe(availability);
    QTRY_COMPARE(late.last(availability), QByteArray("offline"));
    QVERIFY(late.messages(availability).first().retained);

    // The bridge was given the unit's port once, at its start, so this step relies on the
    // simulator coming back on the same one.
    QVERIFY(rig.sim.start());
    QTRY_COMPARE(probe.last(availability), QByteArray("online"));
}

void tst_BridgeMqtt::discoveryConfigsAndTheirRemoval()
{
    VELTRA_REQUIRE_BROKER(broker);
    UnitRig rig;
    QVERIFY(rig.sim.start());
    const QString id = uniqueId();
    // The wildcards stand for the component and the object. The id between them keeps out the
    // configs that other tests leave on the shared broker.
    const QString pattern = QStringLiteral("homeassistant/+/%1/+/config").arg(id);
    MqttProbe probe(broker->port);
    probe.subscribe(pattern);
    auto settings = mqttSettings(rig, broker->port, id, true);
    settings.options.haDiscovery = true;
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    // Counts messages, not topics, over all the probe has heard so far. The count therefore only
    // grows, and the removal below is checked against the 10 already in it.
    const auto emptied = [&] {
        int count = 0;
        for (const auto &message : probe.all())
            count += message.payload.isEmpty();
        return count;
    };
    // 42 channels, the link, the events and 10 buttons; the 10 outputs'
    // read-only form cleared.
    QTRY_COMPARE(probe.all().size(), 64);
    // The 42 channels are 16 inputs, 16 counters, 8 relays and 2 tr outputs. With the link, the
    // events and 10 buttons that makes 54 configs, and 10 empty payloads bring it to 64.
    QCOMPARE(emptied(), 10);

    // A topic not heard, or cleared, does not parse as JSON and gives an empty object, so a
    // compare with an expected text fails instead of crashing.
    const auto config = [&](const QString &component, const QString &object) {
        return QJsonDocument::fromJson(probe.last(QStringLiteral("homeassistant/%1/%2/%3/config").arg(component, id, object)))
            .object();
    };
    const QString base = QStringLiteral("veltra/%1/").arg(id);
    const QJsonObject relay = config(QStringLiteral("switch"), QStringLiteral("do3"));
    QCOMPARE(relay.value("name").toString(), QStringLiteral("DO3"));
    QCOMPARE(relay.value("unique_id").toString(), QStringLiteral("veltra_%1_do3").arg(id));
    QCOMPARE(relay.value("state_topic").toString(), base + "relay/3");
    // With commands on, an output is a switch with a command topic, and its binary_sensor form is
    // cleared. Otherwise the same output would appear twice.
    QCOMPARE(relay.value("command_topic").toString(), base + "relay/3/set");
    QCOMPARE(probe.last(QStringLiteral("homeassistant/binary_sensor/%1/do3/config").arg(id)), QByteArray());
    QCOMPARE(relay.value("payload_on").toString(), QStringLiteral("ON"));
    QCOMPARE(relay.value("availability_topic").toString(), base + "availability");
    const QJsonObject device = relay.value("device").toObject();
    QCOMPARE(device.value("identifiers").toArray().first().toString(), QStringLiteral("veltra_%1").arg(id));
    QCOMPARE(device.value("manufacturer").toString(), QStringLiteral("VELTRA"));
    QCOMPARE(device.value("model").toString(), QStringLiteral("VX-1610"));
    QCOMPARE(device.value("sw_version").toString(), QStringLiteral("1.00"));
    QCOMPARE(device.value("configuration_url").toString(), QStringLiteral("http://127.0.0.1:%1/").arg(service->httpPort()));
    const QJsonObject link = config(QStringLiteral("binary_sensor"), QStringLiteral("link"));
    QCOMPARE(link.value("device_class").toString(), QStringLiteral("connectivity"));
    // The link takes the availability topic as its state, hence online and offline as its payloads
    // instead of ON and OFF.
    QCOMPARE(link.value("state_topic").toString(), base + "availability");
    QCOMPARE(link.value("payload_on").toString(), QStringLiteral("online"));
    QCOMPARE(link.value("payload_off").toString(), QStringLiteral("offline"));
    QVERIFY(!link.contains("availability_topic")); // the link is shown as down, not as unknown
    const QJsonObject event = config(QStringLiteral("event"), QStringLiteral("event"));
    QCOMPARE(event.value("state_topic").toString(), base + "event");
    QCOMPARE(event.value("event_types").toArray(), QJsonArray({QStringLiteral("datagram")}));
    QVERIFY(event.value("value_template").toString().contains("datagram"));
    const QJsonObject button = config(QStringLiteral("button"), QStringLiteral("do3_pulse"));
    QCOMPARE(button.value("command_topic").toString(), base + "relay/3/pulse");
    QCOMPARE(button.value("payload_press").toString(), QStringLiteral("PRESS"));
    QCOMPARE(button.value("unique_id").toString(), QStringLiteral("veltra_%1_do3_pulse").arg(id));
    QCOMPARE(config(QStringLiteral("button"), QStringLiteral("tr2_pulse")).value("command_topic").toString(),
             base + "tr/2/pulse");
    // The same device block in each config is what makes Home Assistant group the entities under
    // one device.
    QCOMPARE(button.value("device").toObject(), device);
    QCOMPARE(config(QStringLiteral("switch"), QStringLiteral("tr2")).value("command_topic").toString(), base + "tr/2/set");
    QCOMPARE(config(QStringLiteral("binary_sensor"), QStringLiteral("di16")).value("state_topic").toString(), base + "di/16");
    QCOMPARE(config(QStringLiteral("sensor"), QStringLiteral("cnt1")).value("state_topic").toString(), base + "counter/1");
    MqttProbe retained(broker->port);
    retained.subscribe(pattern);
    // The 64 messages less the 10 empty ones, which the broker does not store.
    QTRY_COMPARE(retained.all().size(), 54);
    for (const auto &message : retained.all())
        QVERIFY(message.retained);

    // Stopped first, so that the process started below is the only one publishing configs for this
    // id.
    service.reset();
    // The removal runs as the real program and is given only the broker and the id. It cannot know
    // which form an earlier run published, so it clears both for each output: 32 inputs and
    // counters, 20 output forms, 10 buttons, the link and the events make 64.
    QProcess remove;
    remove.start(QStringLiteral(VELTRA_BRIDGE_PATH), {QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker->port),
                                                      QStringLiteral("--id"), id, QStringLiteral("--ha-discovery-remove")});
    QVERIFY(remove.waitForFinished(15000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(remove.exitStatus(), QProcess::NormalExit);
    QCOMPARE(remove.exitCode(), 0);
    // Every channel, each output in both forms and its button, the link and the events.
    QTRY_COMPARE(emptied(), 10 + 64);

    // Nothing retained is left: a new subscriber hears only the marker that
    // it asked for after the configs.
    MqttProbe marker(broker->port);
    marker.publish(QStringLiteral("veltra/%1/marker").arg(id), "x");
    MqttProbe late(broker->port);
    // The configs are asked for first. The bridge's availability is still stored at the broker and
    // answers the second subscription, so its arrival ends the wait for any config left over.
    late.subscribe(pattern);
    late.subscribe(QStringLiteral("veltra/%1/#").arg(id));
    QTRY_VERIFY(!late.messages(QStringLiteral("veltra/%1/availability").arg(id)).isEmpty());
    // The second subscription also brings the bridge's retained states, so only topics under the
    // discovery prefix are counted.
    int configs = 0;
    for (const auto &message : late.all())
        configs += message.topic.startsWith(QLatin1String("homeassistant/"));
    QCOMPARE(configs, 0);
}

void tst_BridgeMqtt::tlsWithAPassword()
{
    VELTRA_REQUIRE_BROKER(broker);
    // Port 0 is how the fixture says that it has no TLS listener.
    if (broker->tlsPort == 0)
        QSKIP("the broker fixture has no TLS listener (openssl or mosquitto_passwd missing)");
    QFile passwordFile(broker->passwordFile);
    QVERIFY(passwordFile.open(QIODevice::ReadOnly));
    UnitRig rig;
    QVERIFY(rig.sim.start());
    const QString id = uniqueId();
    const QString availability = QStringLiteral("veltra/%1/availability").arg(id);
    // The probe listens on the plain port of the same broker, so what it hears does not depend on
    // the TLS settings under test.
    MqttProbe probe(broker->port);
    probe.subscribe(availability);
    auto settings = mqttSettings(rig, broker->tlsPort, id);
    settings.options.mqttUser = broker->user;
    settings.options.mqttCaFile = broker->caFile;
    // The line end that usually closes a text file would otherwise be sent as part of the
    // password.
    settings.mqttPassword = passwordFile.readAll().trimmed();
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    // Being heard at all takes both a completed TLS handshake and an accepted login, so this one
    // message covers the two.
    QTRY_COMPARE(probe.last(availability), QByteArray("online"));
}

// The class with Q_OBJECT is declared in a .cpp file, so the moc output has to be included at the
// end for the test to link.
VELTRA_BRIDGE_TEST_MAIN(tst_BridgeMqtt)
#include "tst_bridgemqtt.moc"
