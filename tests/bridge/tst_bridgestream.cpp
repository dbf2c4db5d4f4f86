// The event stream's content: the hub against the bridge in-process and the
// simulated unit, its messages taken by recording streams; its resume rules
// against a hub of its own with a small ring.

#include "bridgerig.h"
#include "eventhub.h"
#include "guardedtest.h"
#include "httptestclient.h"
#include "loopbackudp.h"
#include "ssereader.h"
#include "statusbody.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

#include <sys/socket.h>
#include <unistd.h>

using testsupport::RecordingStream;
using testsupport::SseMessage;
using testsupport::UnitRig;

namespace {

quint64 seqOf(const QByteArray &id) { return id.mid(id.lastIndexOf('-') + 1).toULongLong(); }

// A bridge with an event port that the simulator sends to.
struct StreamRig {
    UnitRig rig;
    std::unique_ptr<bridge::Bridge> service;

    bool start(int keepAliveMs = 15000, qint64 streamUnsent = 256 * 1024)
    {
        auto settings = UnitRig::bridgeSettings(0);
        settings.httpLimits.maxStreamUnsent = streamUnsent;
        eventsPort = settings.options.eventsPort = testsupport::freeUdpPort();
        settings.streamKeepAliveMs = keepAliveMs;
        rig.sim.setEventTarget(QStringLiteral("127.0.0.1"), settings.options.eventsPort);
        if (!rig.sim.start())
            return false;
        settings.options.port = rig.sim.port();
        service = testsupport::startBridge(settings);
        return service && QTest::qWaitFor([&] { return service->state().reading.has_value(); });
    }
    bridge::EventHub &hub() { return service->eventHub(); }

    quint16 eventsPort = 0;
};

// A client of GET /api/v1/events over a socket of its own.
struct SocketClient {
    explicit SocketClient(quint16 port, const QByteArray &lastEventId = QByteArray()) : http(port)
    {
        QByteArray request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
        if (!lastEventId.isEmpty())
            request += "Last-Event-ID: " + lastEventId + "\r\n";
        http.send(request + "\r\n");
        head = http.reply();
    }
    QList<SseMessage> &update()
    {
        text += http.takeReceived();
        messages += testsupport::takeMessages(text);
        return messages;
    }
    qsizetype count(const QByteArray &type)
    {
        update();
        return std::count_if(messages.begin(), messages.end(), [&](const SseMessage &m) { return m.type == type; });
    }
    // The value the latest change gave a channel; empty before any did. A
    // reading is three requests, so an input and its counter may change in
    // two readings and two messages: a test waits for the value, not for a
    // number of changes.
    QString latest(const QString &channel)
    {
        update();
        for (auto m = messages.crbegin(); m != messages.crend(); ++m) {
            const QJsonObject channels = m->json().value("channels").toObject();
            if (m->type == "change" && channels.contains(channel))
                return channels.value(channel).toVariant().toString();
        }
        return QString();
    }

    testsupport::HttpTestClient http;
    std::optional<testsupport::HttpReply> head;
    QByteArray text;
    QList<SseMessage> messages;
};

// Every message the stream has had, kept across calls.
struct Collected {
    explicit Collected(RecordingStream &from) : stream(from) {}

    RecordingStream &stream;
    QList<SseMessage> messages;
    int comments = 0;

    QList<SseMessage> &update()
    {
        messages += testsupport::takeMessages(stream.text, &comments);
        return messages;
    }
    qsizetype count(const QByteArray &type)
    {
        update();
        return std::count_if(messages.begin(), messages.end(), [&](const SseMessage &m) { return m.type == type; });
    }
    SseMessage last(const QByteArray &type)
    {
        update();
        for (qsizetype i = messages.size() - 1; i >= 0; --i)
            if (messages[i].type == type)
                return messages[i];
        return {};
    }
};

// An event hub without a bridge around it, over a state whose link has its
// time as the bridge's always has.
struct HubRig {
    explicit HubRig(const bridge::EventHub::Settings &settings = bridge::EventHub::Settings())
        : hub(status, settings)
    {
    }

    bridge::BridgeState state = [] {
        bridge::BridgeState linked;
        linked.link.since = QDateTime::currentDateTime();
        return linked;
    }();
    bridge::StatusBody status{state};
    bridge::EventHub hub;
};

} // namespace

class tst_BridgeStream : public QObject
{
    Q_OBJECT

private slots:
    void snapshotFirstThenOnlyWhatChanged();
    void aClientThatDoesNotReadIsDroppedTheOthersGoOn();
    void keepAliveComments();
    void pulsesStartAndEnd();
    void resume_data();
    void resume();
    void overSockets();
    void aLongDatagramIsCut();
    void anEventGoesOutWithTheChangeItBrought();
};

void tst_BridgeStream::snapshotFirstThenOnlyWhatChanged()
{
    StreamRig s;
    s.rig.sim.setCounter(9, 41);
    QVERIFY(s.start());
    s.rig.sim.setInput(3, true); // an event datagram, then a reading
    QTRY_COMPARE(s.service->state().reading->status.channels[2], 1);
    QTRY_COMPARE(s.service->metrics().exposition(s.service->state().reading, s.service->state().link,
                                                 bridge::SteadyClock::now(), QString()).contains("veltra_events_total 1"),
                 true);

    RecordingStream stream;
    s.hub().addClient(&stream, QByteArray());
    QVERIFY(stream.text.startsWith("retry: 1000\n\n"));
    Collected got(stream);
    QCOMPARE(got.update().size(), 1);
    const SseMessage snapshot = got.messages.first();
    QCOMPARE(snapshot.type, QByteArray("snapshot"));
    QVERIFY(snapshot.id.startsWith(s.hub().run() + '-'));
    const QJsonObject status = snapshot.json();
    QCOMPARE(status.value("DI3").toString(), QStringLiteral("ON"));
    QCOMPARE(status.value("CNT9").toInt(), 41);
    QCOMPARE(status.value("link").toObject().value("state").toString(), QStringLiteral("up"));
    QVERIFY(status.contains("age_ms"));
    const QJsonArray events = status.value("events").toArray();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.first().toObject().value("text").toString(), QStringLiteral("DI03 ON CNT=1"));
    // The snapshot is GET /api/v1/status in one line, with the events.
    QVERIFY(!snapshot.data.contains('\n'));

    s.rig.sim.setInput(5, true);
    QTRY_COMPARE(got.count("change"), 1);
    const QJsonObject change = got.last("change").json();
    QCOMPARE(change.value("channels").toObject(),
             QJsonObject({{QStringLiteral("DI5"), QStringLiteral("ON")}, {QStringLiteral("CNT5"), 1}}));
    QVERIFY(!change.value("time").toString().isEmpty());
    QTRY_COMPARE(got.count("event"), 1);
    QCOMPARE(got.last("event").json().value("text").toString(), QStringLiteral("DI05 ON CNT=1"));

    // The link going down and coming back; ids strictly increase throughout.
    s.rig.sim.stop();
    QTRY_COMPARE(got.last("link").json().value("state").toString(), QStringLiteral("down"));
    QVERIFY(got.last("link").json().value("error").toInt() > 30000);
    QVERIFY(s.rig.sim.start());
    QTRY_COMPARE(got.last("link").json().value("state").toString(), QStringLiteral("up"));
    for (qsizetype i = 1; i < got.messages.size(); ++i)
        QVERIFY(seqOf(got.messages[i].id) > seqOf(got.messages[i - 1].id));
}

void tst_BridgeStream::aClientThatDoesNotReadIsDroppedTheOthersGoOn()
{
    StreamRig s;
    QVERIFY(s.start());
    RecordingStream slow(false, 4096);
    RecordingStream reader;
    s.hub().addClient(&slow, QByteArray());
    s.hub().addClient(&reader, QByteArray());
    QCOMPARE(s.hub().clientCount(), 2);
    Collected got(reader);

    // Each change is an event and a change message, some 200 bytes.
    for (int i = 0; i < 40 && !slow.isClosed(); ++i) {
        s.rig.sim.setInput(6, i % 2 == 0);
        QTRY_COMPARE(got.count("change"), i + 1);
    }
    QVERIFY(slow.isClosed());
    QCOMPARE(s.hub().clientCount(), 1);
    const qsizetype changes = got.count("change");
    s.rig.sim.setInput(7, true);
    QTRY_COMPARE(got.count("change"), changes + 1);
    QCOMPARE(got.last("change").json().value("channels").toObject().value("DI7").toString(), QStringLiteral("ON"));
}

void tst_BridgeStream::keepAliveComments()
{
    StreamRig s;
    QVERIFY(s.start(30));
    RecordingStream stream;
    s.hub().addClient(&stream, QByteArray());
    Collected got(stream);
    QTRY_VERIFY(got.update().size() >= 1 && got.comments >= 3);
    QVERIFY(stream.text.isEmpty() || stream.text.startsWith(':')); // whole lines, nothing half sent
}

void tst_BridgeStream::pulsesStartAndEnd()
{
    StreamRig s;
    QVERIFY(s.start());
    RecordingStream stream;
    s.hub().addClient(&stream, QByteArray());
    Collected got(stream);
    const auto reply = testsupport::httpRequest(s.service->httpPort(), "PUT", "/api/v1/relay/2", R"({"pulse_ms": 200})",
                                                "Authorization: Bearer test-token\r\n");
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QTRY_COMPARE(got.count("pulse"), 1);
    const QJsonObject start = got.last("pulse").json();
    QCOMPARE(start.value("output").toString(), QStringLiteral("relay/2"));
    QCOMPARE(start.value("state").toString(), QStringLiteral("start"));
    QVERIFY(start.value("off_in_ms").toInt(-1) >= 0 && start.value("off_in_ms").toInt() <= 200);
    QTRY_COMPARE(got.count("pulse"), 2);
    QCOMPARE(got.last("pulse").json(),
             QJsonObject({{QStringLiteral("output"), QStringLiteral("relay/2")}, {QStringLiteral("state"), QStringLiteral("end")}}));
    QVERIFY(!s.rig.sim.relay(2));
}

void tst_BridgeStream::resume_data()
{
    // The id the client comes back with, written from the hub's run and the
    // sequence number of the message it saw last (a placeholder %r for the run).
    QTest::addColumn<QByteArray>("lastEventId");
    QTest::addColumn<int>("replayed"); // -1: a snapshot instead
    // Eight messages, numbered 1 to 8; the ring keeps the last 4 (5 to 8).
    QTest::newRow("all kept: after 4") << QByteArray("%r-4") << 4;
    QTest::newRow("after 6") << QByteArray("%r-6") << 2;
    QTest::newRow("the latest") << QByteArray("%r-8") << 0;
    QTest::newRow("one gone: after 3") << QByteArray("%r-3") << -1;
    QTest::newRow("from the start") << QByteArray("%r-0") << -1;
    QTest::newRow("not given yet") << QByteArray("%r-9") << -1;
    QTest::newRow("another run") << QByteArray("0123456789abcdef-6") << -1;
    QTest::newRow("no sequence") << QByteArray("%r-") << -1;
    QTest::newRow("run alone") << QByteArray("%r") << -1;
    QTest::newRow("negative") << QByteArray("%r--6") << -1;
    QTest::newRow("letters") << QByteArray("%r-6x") << -1;
    QTest::newRow("blank after") << QByteArray("%r-6 ") << -1;
    QTest::newRow("21 digits") << QByteArray("%r-000000000000000000006") << -1;
    QTest::newRow("beyond 64 bits") << QByteArray("%r-18446744073709551622") << -1;
    QTest::newRow("garbage") << QByteArray("\x01\xff<script>") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
}

void tst_BridgeStream::resume()
{
    QFETCH(QByteArray, lastEventId);
    QFETCH(int, replayed);

    bridge::EventHub::Settings settings;
    settings.ringSize = 4;
    HubRig rig(settings);
    bridge::EventHub &hub = rig.hub;
    RecordingStream everything;
    hub.addClient(&everything, QByteArray()); // its snapshot is number 1
    for (int i = 0; i < 7; ++i)
        hub.event(QDateTime::currentDateTime(), QStringLiteral("event %1").arg(i));
    Collected all(everything);
    QCOMPARE(all.update().size(), 8);
    QCOMPARE(seqOf(all.messages.last().id), 8u);

    RecordingStream back;
    hub.addClient(&back, QByteArray(lastEventId).replace("%r", hub.run()));
    Collected got(back);
    got.update();
    if (replayed < 0) {
        QCOMPARE(got.messages.size(), 1);
        QCOMPARE(got.messages.first().type, QByteArray("snapshot"));
        QCOMPARE(seqOf(got.messages.first().id), 9u);
        // Before the first reading: the link, whether writes are open, and
        // the events, newest first.
        const QJsonObject snapshot = got.messages.first().json();
        QCOMPARE(snapshot.keys(), QStringList({QStringLiteral("events"), QStringLiteral("link"), QStringLiteral("writable")}));
        QCOMPARE(snapshot.value("events").toArray().first().toObject().value("text").toString(), QStringLiteral("event 6"));
        QCOMPARE(snapshot.value("events").toArray().size(), 7);
    } else {
        QCOMPARE(got.messages.size(), replayed);
        for (int i = 0; i < replayed; ++i) {
            QCOMPARE(got.messages[i].id, all.messages[8 - replayed + i].id);
            QCOMPARE(got.messages[i].data, all.messages[8 - replayed + i].data);
        }
    }
    // Either way it then hears what comes next, as the others do.
    hub.event(QDateTime::currentDateTime(), QStringLiteral("after"));
    QCOMPARE(got.last("event").json().value("text").toString(), QStringLiteral("after"));
    QCOMPARE(all.last("event").id, got.last("event").id);
}

void tst_BridgeStream::overSockets()
{
    StreamRig s;
    QVERIFY(s.start(15000, 64 * 1024));
    const quint16 port = s.service->httpPort();

    SocketClient a(port);
    QVERIFY(a.head);
    QCOMPARE(a.head->status, 200);
    QCOMPARE(a.head->headers.value("content-type"), QByteArray("text/event-stream; charset=utf-8"));
    QTRY_VERIFY(a.update().size() >= 1);
    QVERIFY(a.messages.first().type == "snapshot");
    QCOMPARE(a.messages.first().json().value("DI5").toString(), QStringLiteral("OFF"));
    // HEAD: the head alone, no stream; other methods are refused.
    {
        testsupport::HttpTestClient head(port);
        QVERIFY(head.send("HEAD /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const auto reply = head.reply();
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
        QCOMPARE(reply->headers.value("content-type"), QByteArray("text/event-stream; charset=utf-8"));
        QVERIFY(head.waitClosed());
        QCOMPARE(s.hub().clientCount(), 1);
        QCOMPARE(testsupport::httpRequest(port, "POST", "/api/v1/events", "{}")->status, 405);
    }

    // A client that leaves, and comes back with the id it saw last.
    QByteArray seen;
    {
        SocketClient b(port);
        QTRY_VERIFY(b.update().size() >= 1);
        seen = b.messages.last().id;
    }
    QTRY_COMPARE(s.hub().clientCount(), 1);
    const qsizetype before = a.update().size();
    for (int i = 1; i <= 3; ++i) {
        s.rig.sim.setInput(5, i % 2 == 1);
        QTRY_COMPARE(a.latest(QStringLiteral("DI5")), QLatin1String(i % 2 == 1 ? "ON" : "OFF"));
        QTRY_COMPARE(a.latest(QStringLiteral("CNT5")), QString::number((i + 1) / 2));
    }
    QTRY_COMPARE(a.count("event"), 3);
    SocketClient c(port, seen);
    QCOMPARE(c.head->status, 200);
    QTRY_COMPARE(c.update().size(), a.messages.size() - before);
    for (qsizetype i = 0; i < c.messages.size(); ++i) {
        QCOMPARE(c.messages[i].id, a.messages[before + i].id);
        QCOMPARE(c.messages[i].data, a.messages[before + i].data);
    }
    // An id of another run: a snapshot.
    SocketClient d(port, "0123456789abcdef-3");
    QTRY_VERIFY(d.update().size() >= 1);
    QCOMPARE(d.messages.first().type, QByteArray("snapshot"));
    QCOMPARE(d.messages.first().json().value("DI5").toString(), QStringLiteral("ON"));

    // A client that never reads (its receive buffer small, so that the
    // system holds little for it) falls behind its bound and is dropped; the
    // others go on, and so does the poll.
    const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in address = testsupport::loopbackAddress(port);
    QCOMPARE(::connect(stalled, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    const QByteArray ask = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QCOMPARE(::send(stalled, ask.constData(), size_t(ask.size()), MSG_NOSIGNAL), ssize_t(ask.size()));
    QTRY_COMPARE(s.hub().clientCount(), 4);
    const QByteArray text = "DI09 ON " + QByteArray(1400, 'x');
    QUdpSocket sender;
    int sent = 0;
    QElapsedTimer flood;
    flood.start();
    const bool dropped = QTest::qWaitFor([&] {
        // Within the 200 event messages a second that the bridge passes on.
        if (sent < 180 * (1 + int(flood.elapsed() / 1000))) {
            for (int i = 0; i < 5; ++i, ++sent)
                sender.writeDatagram(text, QHostAddress::LocalHost, s.eventsPort);
        }
        a.update();
        c.update();
        d.update();
        return s.hub().clientCount() == 3;
    }, 60000);
    ::close(stalled);
    QVERIFY(dropped);
    const quint64 readingsBefore = s.service->readingsTaken();
    QTRY_VERIFY(s.service->readingsTaken() >= readingsBefore + 2);
    s.rig.sim.setInput(6, true);
    // The change and the datagram's event may come in either order.
    for (SocketClient *client : {&a, &c, &d})
        QTRY_COMPARE(client->latest(QStringLiteral("DI6")), QStringLiteral("ON"));
    QTRY_COMPARE(a.count("event"), 3 + sent + 1);
}

void tst_BridgeStream::aLongDatagramIsCut()
{
    HubRig rig;
    bridge::EventHub &hub = rig.hub;
    RecordingStream stream;
    hub.addClient(&stream, QByteArray());
    // The largest datagram, every character one that JSON writes as \u00XX.
    hub.event(QDateTime::currentDateTime(), QString(65507, QChar(0x01)));
    hub.event(QDateTime::currentDateTime(), QStringLiteral("DI01 ON CNT=1"));
    Collected got(stream);
    QCOMPARE(got.count("event"), 2);
    const QString cut = got.messages[1].json().value("text").toString();
    QCOMPARE(cut, QString(1024, QChar(0x01)) + QChar(0x2026));
    QVERIFY(got.messages[1].data.size() < 8 * 1024);
    QCOMPARE(got.last("event").json().value("text").toString(), QStringLiteral("DI01 ON CNT=1"));
}

// A datagram's event waits for the reading it brings and goes to each
// client in one write with that reading's change; alone after the hold
// when no change comes; a client joining meanwhile gets it once.
void tst_BridgeStream::anEventGoesOutWithTheChangeItBrought()
{
    bridge::EventHub::Settings settings;
    settings.eventHoldMs = 300;
    HubRig rig(settings);
    bridge::EventHub &hub = rig.hub;
    RecordingStream first;
    hub.addClient(&first, QByteArray());
    Collected got(first);
    QCOMPARE(got.update().size(), 1); // the snapshot

    const quint64 sends = hub.sends();
    hub.event(QDateTime::currentDateTime(), QStringLiteral("DI04 ON CNT=1"));
    QCOMPARE(got.update().size(), 1); // held
    bridge::Reading reading;
    reading.status.channels[3] = 1;
    reading.time = QDateTime::currentDateTimeUtc();
    bridge::EventHub::Channels changed;
    changed.set(3);
    hub.reading(reading, changed);
    QCOMPARE(hub.sends(), sends + 1);
    QCOMPARE(got.update().size(), 3);
    QCOMPARE(got.messages[1].type, QByteArray("event"));
    QCOMPARE(got.messages[2].type, QByteArray("change"));
    QVERIFY(seqOf(got.messages[2].id) == seqOf(got.messages[1].id) + 1);

    // No change follows: out alone once the hold is over. A client that
    // comes meanwhile finds it in its snapshot and is not sent it again.
    hub.event(QDateTime::currentDateTime(), QStringLiteral("DI04 OFF CNT=1"));
    RecordingStream second;
    hub.addClient(&second, QByteArray());
    Collected late(second);
    QCOMPARE(got.update().size(), 4);
    QCOMPARE(got.last("event").json().value("text").toString(), QStringLiteral("DI04 OFF CNT=1"));
    hub.event(QDateTime::currentDateTime(), QStringLiteral("DI05 ON CNT=1"));
    QTRY_COMPARE(got.update().size(), 5);
    QCOMPARE(late.update().size(), 2);
    QCOMPARE(late.messages[0].json().value("events").toArray().size(), 2);
    QCOMPARE(late.last("event").json().value("text").toString(), QStringLiteral("DI05 ON CNT=1"));
}

VELTRA_BRIDGE_TEST_MAIN(tst_BridgeStream)
#include "tst_bridgestream.moc"
