// The bridge's HTTP API in-process against the simulated unit, with real
// requests on loopback sockets.

#include "bridgerig.h"
#include "guardedtest.h"
#include "httptestclient.h"
#include "loopbackudp.h"
#include "httpserver.h"
#include "httpstream.h"
#include "testcertificates.h"
#include "unitstatus.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using testsupport::HttpTestClient;
using testsupport::httpRequest;
using testsupport::UnitRig;

namespace {

// The value ends in CRLF because the raw requests below splice it straight in front of their next
// header line; without the line end the two headers would run together.
const QByteArray kAuthorization = "Authorization: Bearer test-token\r\n";

// No reply, a body that is not JSON and JSON that is not an object all come out as an empty
// object. A missing field then reads as an empty string or 0, which is why checks that expect 0
// pass -1 as the default: toInt(-1) tells an absent field from a real zero.
QJsonObject jsonOf(const std::optional<testsupport::HttpReply> &reply)
{
    return reply ? QJsonDocument::fromJson(reply->body).object() : QJsonObject();
}

// Makes one request per call, so it can sit inside QTRY_COMPARE and be polled. Going through
// QVariant lets strings and numbers be compared as text alike; without a usable answer the result
// is empty and the polling goes on.
QString statusField(quint16 port, const QString &name)
{
    return jsonOf(httpRequest(port, "GET", "/api/v1/status")).value(name).toVariant().toString();
}

// Gives the text the status should show for a position in channelNames(). The index runs through
// four blocks in a row: inputs, counters, relays and TR outputs, while the simulator numbers each
// kind from 1. Were there 16 inputs, index 17 would fall in the second block and be counter 17 -
// 16 + 1 = 2.
QString expectedText(const UnitSimulator &sim, int index)
{
    using namespace VELTRALib;
    if (index < kInputChannels)
        return sim.input(index + 1) ? QStringLiteral("ON") : QStringLiteral("OFF");
    if (index < 2 * kInputChannels)
        return QString::number(sim.counter(index - kInputChannels + 1));
    // Each bound is the end of the block before plus the size of this one, so the tests have to
    // stay in this order. What is left after the relays is taken as a TR output, with no upper
    // check: the index must come from channelNames().
    if (index < 2 * kInputChannels + kRelayChannels)
        return sim.relay(index - 2 * kInputChannels + 1) ? QStringLiteral("ON") : QStringLiteral("OFF");
    return sim.tr(index - 2 * kInputChannels - kRelayChannels + 1) ? QStringLiteral("ON") : QStringLiteral("OFF");
}

// The HTTP server alone on a free loopback port: /stream answers with a
// stream, kept here; anything else with {}.
struct StreamServer {
    // The handler captures this and appends to streams, which is declared after server and so
    // built later. That is sound because listening starts in the constructor's body, when both
    // members exist and no request can have come yet.
    explicit StreamServer(const bridge::HttpLimits &limits,
                          const std::optional<QSslConfiguration> &tls = std::nullopt)
        : server(limits, [this](const bridge::HttpRequest &request, const bridge::HttpResponder &responder) {
              if (request.path != "/stream") {
                  responder.send(bridge::HttpResponse::json(200, "{}\n"));
                  return;
              }
              bridge::HttpResponse head;
              head.contentType = "text/event-stream; charset=utf-8";
              // A null result means that no stream was started for this request, and nothing is
              // kept. The list therefore holds started streams in the order of their requests, and
              // the tests match streams[i] to their clients by that order.
              if (bridge::HttpStream *stream = responder.startStream(head))
                  streams.append(stream);
          })
    {
        // The TLS settings go in before listen(), so that no connection can be accepted in plain
        // text first. Port 0 lets the system choose a free port, which the tests read back with
        // server.port().
        if (tls)
            server.setTls(*tls);
        server.listen(QHostAddress::LocalHost, 0, nullptr);
    }

    bridge::HttpServer server;
    // Guarded pointers, as the stream objects are not owned here: an entry turns null when its
    // stream is destroyed, and a test that has seen a stream dropped must check the entry before
    // using it.
    QList<QPointer<bridge::HttpStream>> streams;
};

const QByteArray kAskStream = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";

// One of the files testsupport::makeTestCertificates made in dir; empty when
// it cannot be read.
QByteArray readFile(const QTemporaryDir &dir, const char *name)
{
    QFile file(dir.filePath(QString::fromLatin1(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// There is no shared fixture: the class has no members and no init slot, and each test builds its
// own simulator, bridge or server as locals. Tests can thus run alone or in any order. A slot
// ending in _data fills the table of rows for the slot of the same name, which runs once per row.
class tst_BridgeHttp : public QObject
{
    Q_OBJECT

private slots:
    void statusMatchesTheSimulator();
    void beforeTheFirstReadingStatusIs503WithTheLink();
    void putSwitchesAndConfirms();
    void rejectedPutsWriteNothing_data();
    void rejectedPutsWriteNothing();
    void putWhileTheUnitFails_data();
    void putWhileTheUnitFails();
    void pulseTurnsOffAcrossAUnitRestart();
    void metricsParseAndCarryTheValues();
    void slowClientsDoNotDelayThePoll();
    void aBlockedUnitCallDoesNotDelayHttp();
    void limits_data();
    void limits();
    void expectContinue();
    void aFairSharePerPeer_data();
    void aFairSharePerPeer();
    void httpsServesTheStatus();
    void tlsRuleAtStart_data();
    void tlsRuleAtStart();
    void aStreamClientThatDoesNotReadIsDropped();
    void aStreamOverTls();
};

void tst_BridgeHttp::statusMatchesTheSimulator()
{
    UnitRig rig;
    // The values are set before the simulator starts, so the first reading already carries them.
    // They pick a middle and a high input, a negative counter and the largest signed 32-bit one,
    // which a wrong sign or width would change.
    rig.sim.setInput(3, true);
    rig.sim.setInput(16, true);
    rig.sim.setCounter(2, -5);
    rig.sim.setCounter(16, 2147483647);
    rig.sim.setRelay(4, true);
    rig.sim.setTr(2, true);
    QVERIFY(rig.sim.start());
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port()));
    QVERIFY(service);
    // Until the first reading is in, the status answers 503, as the next test shows, so the
    // request has to wait for it.
    QTRY_VERIFY(service->state().reading);

    const auto reply = httpRequest(service->httpPort(), "GET", "/api/v1/status");
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->headers.value("content-type"), QByteArray("application/json"));
    const QJsonObject status = jsonOf(reply);
    const QStringList &names = VELTRALib::channelNames();
    qsizetype previous = -1;
    // Checks each value and the order of the keys. QJsonObject does not keep the order of the text
    // it was parsed from, so the order is looked up in the raw body. Searching for the name with
    // its quotes and colon keeps DI1 from matching inside DI16.
    for (int i = 0; i < names.size(); ++i) {
        QCOMPARE(status.value(names[i]).toVariant().toString(), expectedText(rig.sim, i));
        const qsizetype at = reply->body.indexOf('"' + names[i].toUtf8() + "\":");
        // This also catches a missing key: indexOf then gives -1, which is not above previous even
        // for the first name, as previous starts at -1.
        QVERIFY2(at > previous, qPrintable(names[i] + QStringLiteral(" out of channel order")));
        previous = at;
    }
    // The loop above compared text, so a counter sent as the string "-5" would have passed there;
    // this tells the two apart.
    QVERIFY(status.value("CNT2").isDouble()); // counters are numbers, in signed decimal
    // Milliseconds and a numeric offset such as +02:00 are both required; a time ending in Z or
    // without its zone does not match. The same pattern serves for the link's since below.
    static const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    QVERIFY2(iso.match(status.value("time").toString()).hasMatch(), qPrintable(status.value("time").toString()));
    QVERIFY(status.value("age_ms").toInt(-1) >= 0);
    QCOMPARE(status.value("identity").toString(), QStringLiteral("VELTRA VX-1610 1.00"));
    QCOMPARE(status.value("pulses").toArray().size(), 0);
    const QJsonObject link = status.value("link").toObject();
    QCOMPARE(link.value("state").toString(), QStringLiteral("up"));
    QCOMPARE(link.value("error").toInt(-1), 0);
    QVERIFY(iso.match(link.value("since").toString()).hasMatch());

    // Each reading replaces the last.
    rig.sim.setInput(5, true);
    // Polled, because the new input shows up only after the next reading. The wait ends as soon as
    // one status answer carries it.
    QTRY_COMPARE(statusField(service->httpPort(), "DI5"), QStringLiteral("ON"));
    QCOMPARE(httpRequest(service->httpPort(), "GET", "/healthz")->status, 200);
}

void tst_BridgeHttp::beforeTheFirstReadingStatusIs503WithTheLink()
{
    UnitRig rig;
    QVERIFY(rig.sim.start());
    rig.sim.stop(); // the port is known and refused
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port()));
    QVERIFY(service);
    // Waits for the first failed attempt to connect. Asked earlier, the link might have no error
    // yet, and the number and description checked below would depend on timing.
    QTRY_COMPARE(service->state().link.error, 30001);

    const auto reply = httpRequest(service->httpPort(), "GET", "/api/v1/status");
    QVERIFY(reply);
    QCOMPARE(reply->status, 503);
    const QJsonObject link = jsonOf(reply).value("link").toObject();
    QCOMPARE(link.value("state").toString(), QStringLiteral("down"));
    QCOMPARE(link.value("error").toInt(), 30001);
    QVERIFY(!link.value("description").toString().isEmpty());
    QCOMPARE(httpRequest(service->httpPort(), "GET", "/healthz")->status, 503);

    // Back by polling alone.
    QVERIFY(rig.sim.start());
    // The bridge was given its port once, at the start, so this also relies on the simulator
    // taking the same port again. Nothing is sent to the bridge to make it reconnect.
    QTRY_COMPARE(httpRequest(service->httpPort(), "GET", "/healthz")->status, 200);
    QCOMPARE(httpRequest(service->httpPort(), "GET", "/api/v1/status")->status, 200);
}

void tst_BridgeHttp::putSwitchesAndConfirms()
{
    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port()));
    QVERIFY(service);
    const quint16 port = service->httpPort();

    // The PUT is sent without waiting for a first reading, unlike in most tests here, so it may be
    // the first thing the bridge is asked to do. It must be answered 200 all the same.
    auto reply = httpRequest(port, "PUT", "/api/v1/relay/4", R"({"on": true})", kAuthorization);
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QJsonObject body = jsonOf(reply);
    QCOMPARE(body.value("output").toString(), QStringLiteral("relay/4"));
    QCOMPARE(body.value("state").toString(), QStringLiteral("ON"));
    // The answer carries the neighbouring outputs along with the one switched. DO3 still being OFF
    // shows that relay 4 alone was changed.
    QCOMPARE(body.value("group").toObject().value("DO4").toString(), QStringLiteral("ON"));
    QCOMPARE(body.value("group").toObject().value("DO3").toString(), QStringLiteral("OFF"));
    QVERIFY(rig.sim.relay(4));

    reply = httpRequest(port, "PUT", "/api/v1/relay/4", R"({"on": false})", kAuthorization);
    QCOMPARE(reply->status, 200);
    QCOMPARE(jsonOf(reply).value("state").toString(), QStringLiteral("OFF"));
    QVERIFY(!rig.sim.relay(4));

    // The header's name and the scheme are in lower case here: both have to be matched without
    // regard to case, while the token after them is compared as it stands.
    reply = httpRequest(port, "PUT", "/api/v1/tr/2", R"({"on": true})", "authorization: bearer test-token\r\n");
    QCOMPARE(reply->status, 200);
    QCOMPARE(jsonOf(reply).value("group").toObject().value("TR2").toString(), QStringLiteral("ON"));
    QVERIFY(rig.sim.tr(2));
    // Three PUTs, three writes: confirming an output must not count as a write, nor may a switch
    // be sent twice.
    QCOMPARE(rig.writes(), 3);
}

// Relay 6 is the target of most rows because the test makes the simulator refuse that one. A row
// that should have been stopped earlier but got through would show up as a write.
void tst_BridgeHttp::rejectedPutsWriteNothing_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("token"); // of the bridge; empty: read-only
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("writes"); // that reach the unit

    const QByteArray on = R"({"on": true})";
    // The one row that reaches the unit: the write is sent, the output does not follow, and the
    // bridge reports 409 as a conflict between what was asked and what is.
    QTest::newRow("refused by the unit") << QByteArray("/api/v1/relay/6") << on << kAuthorization
                                         << QByteArray("test-token") << 409 << 1;
    QTest::newRow("no token") << QByteArray("/api/v1/relay/6") << on << QByteArray() << QByteArray("test-token") << 401 << 0;
    // This token has the right length and differs in its last character, and the next row's begins
    // with the right token and goes on. Together they require the whole value to match, its length
    // included.
    QTest::newRow("wrong token") << QByteArray("/api/v1/relay/6") << on << QByteArray("Authorization: Bearer test-tokex\r\n")
                                 << QByteArray("test-token") << 401 << 0;
    QTest::newRow("token as a prefix") << QByteArray("/api/v1/relay/6") << on
                                       << QByteArray("Authorization: Bearer test-token-and-more\r\n")
                                       << QByteArray("test-token") << 401 << 0;
    QTest::newRow("basic scheme") << QByteArray("/api/v1/relay/6") << on
                                  << QByteArray("Authorization: Basic dGVzdC10b2tlbg==\r\n") << QByteArray("test-token")
                                  << 401 << 0;
    // The header is the right one, yet the answer is 403 and not 401: a bridge without a token of
    // its own takes no writes, so no credentials could help.
    QTest::newRow("read-only bridge") << QByteArray("/api/v1/relay/6") << on << kAuthorization << QByteArray() << 403 << 0;
    // 9, 0 and 3 lie just outside the channel numbers, and x is no number. All carry a valid
    // token, so the 400 comes from the path itself.
    QTest::newRow("relay 9") << QByteArray("/api/v1/relay/9") << on << kAuthorization << QByteArray("test-token") << 400 << 0;
    QTest::newRow("relay 0") << QByteArray("/api/v1/relay/0") << on << kAuthorization << QByteArray("test-token") << 400 << 0;
    QTest::newRow("tr 3") << QByteArray("/api/v1/tr/3") << on << kAuthorization << QByteArray("test-token") << 400 << 0;
    QTest::newRow("relay x") << QByteArray("/api/v1/relay/x") << on << kAuthorization << QByteArray("test-token") << 400 << 0;
    // Bodies that must each give 400: no JSON, no object, a 1 in place of true, both keys at once,
    // a pulse of 49 or 60001 ms, a fraction of a millisecond, an unknown key and nothing at all.
    // The body is part of the row's name, so each must differ from the others.
    for (const char *body : {"not json", "[true]", R"({"on": 1})", R"({"on": true, "pulse_ms": 100})", R"({"pulse_ms": 49})",
                             R"({"pulse_ms": 60001})", R"({"pulse_ms": 100.5})", R"({"off": true})", ""})
        QTest::newRow(qPrintable(QStringLiteral("body %1").arg(QString::fromLatin1(body))))
            << QByteArray("/api/v1/relay/6") << QByteArray(body) << kAuthorization << QByteArray("test-token") << 400 << 0;
}

void tst_BridgeHttp::rejectedPutsWriteNothing()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, token);
    QFETCH(int, status);
    QFETCH(int, writes);

    UnitRig rig;
    // Set for every row, so that relay 6 cannot turn on in any of them; the rows are told apart by
    // the status and by the number of writes.
    rig.sim.setRelayRefuses(6, true);
    QVERIFY(rig.sim.start());
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port(), token));
    QVERIFY(service);
    // With a reading in, the link is known to be up, and a rejection cannot be mistaken for the
    // 503 of a missing unit.
    QTRY_VERIFY(service->state().reading);

    const auto reply = httpRequest(service->httpPort(), "PUT", path, body, headers);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    QCOMPARE(rig.writes(), writes);
    QVERIFY(!rig.sim.relay(6));
    // A refusal by the unit reports the state the output really has, and names both that state and
    // the one asked for.
    if (status == 409) {
        QCOMPARE(jsonOf(reply).value("state").toString(), QStringLiteral("OFF"));
        QCOMPARE(jsonOf(reply).value("description").toString(), QStringLiteral("DO6 is OFF after ON was asked"));
    }
    // HTTP requires a 401 to carry a challenge naming the scheme to use; the 403 of a read-only
    // bridge has none to give and is not checked for one.
    if (status == 401)
        QCOMPARE(reply->headers.value("www-authenticate"), QByteArray("Bearer"));
}

void tst_BridgeHttp::putWhileTheUnitFails_data()
{
    QTest::addColumn<bool>("silent"); // else stopped
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    // An error of 0 stands for no particular number: the test then asks just for some link error
    // above 30000. The silent unit has to give exactly the time-out's number.
    QTest::newRow("link down") << false << 503 << 0;
    QTest::newRow("no answer") << true << 504 << 30003;
}

void tst_BridgeHttp::putWhileTheUnitFails()
{
    QFETCH(bool, silent);
    QFETCH(int, status);
    QFETCH(int, error);

    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto settings = UnitRig::bridgeSettings(rig.sim.port());
    // One reading only, so that a time-out is met by the write itself.
    settings.options.intervalMs = 600000;
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);
    // In the silent case the connection stays open and the write goes out unanswered, which ends
    // in 504. In the other case the simulator is gone altogether.
    if (silent) {
        rig.sim.setSilent(true);
    } else {
        rig.sim.stop();
        // The first write finds the connection gone and takes the link down.
        httpRequest(service->httpPort(), "PUT", "/api/v1/relay/1", R"({"on": true})", kAuthorization);
        // The PUT under test has to meet a link already known to be down. Without this wait it
        // could run into the broken connection itself, and the result would depend on which came
        // first.
        QTRY_VERIFY(!service->state().link.up);
    }
    const auto reply = httpRequest(service->httpPort(), "PUT", "/api/v1/relay/1", R"({"on": true})", kAuthorization);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    const QJsonObject body = jsonOf(reply);
    QVERIFY(body.value("error").toInt() > 30000);
    // No answer: the time-out's own number says the write's wait ended by
    // itself while the unit stayed silent.
    if (error)
        QCOMPARE(body.value("error").toInt(), error);
    QVERIFY(!body.value("description").toString().isEmpty());
    // Whatever the error, the output must not have changed: neither a write that found no link nor
    // one the unit ignored may switch it.
    QVERIFY(!rig.sim.relay(1));
}

void tst_BridgeHttp::pulseTurnsOffAcrossAUnitRestart()
{
    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port()));
    QVERIFY(service);
    const quint16 port = service->httpPort();

    auto reply = httpRequest(port, "PUT", "/api/v1/relay/2", R"({"pulse_ms": 300})", kAuthorization);
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(jsonOf(reply).value("state").toString(), QStringLiteral("ON"));
    QCOMPARE(jsonOf(reply).value("pulse_ms").toInt(), 300);
    QVERIFY(rig.sim.relay(2));
    // The stop has to come within the pulse's 300 ms. If the off got through before it, no pulse
    // would be left pending and the waits below would run out.
    rig.sim.stop();

    // Pending while the unit is away, its off overdue.
    QTRY_VERIFY(!service->state().link.up);
    QTRY_COMPARE(service->state().pulses.size(), 1);
    // Tells whether the pulse's time to turn off has passed. The emptiness check comes first,
    // since first() on an empty list is not allowed. It is polled, as the 300 ms may still be
    // running when the link goes down.
    const auto overdue = [&] {
        const auto &pulses = service->state().pulses;
        return !pulses.isEmpty() && pulses.first().offAt < bridge::SteadyClock::now();
    };
    QTRY_VERIFY(overdue());
    const QJsonArray pulses = jsonOf(httpRequest(port, "GET", "/api/v1/status")).value("pulses").toArray();
    QCOMPARE(pulses.size(), 1);
    QCOMPARE(pulses.first().toObject().value("output").toString(), QStringLiteral("relay/2"));
    // The remaining time stops at 0 and does not turn negative: a pulse whose off was due 50 ms
    // ago still reads 0. The default of -1 makes a missing field fail.
    QCOMPARE(pulses.first().toObject().value("off_in_ms").toInt(-1), 0);
    // The simulator keeps its outputs while stopped, so the relay is still on when it starts
    // again, and turning it off is left to the bridge.
    QVERIFY(rig.sim.relay(2));

    // The unit comes back with the output still on: the off is made and confirmed.
    QVERIFY(rig.sim.start());
    QTRY_VERIFY(!rig.sim.relay(2));
    // Waited for separately: the relay goes off at the simulator first, and the pulse leaves the
    // list once the bridge has that confirmed.
    QTRY_COMPARE(service->state().pulses.size(), 0);
    QCOMPARE(jsonOf(httpRequest(port, "GET", "/api/v1/status")).value("pulses").toArray().size(), 0);
}

void tst_BridgeHttp::metricsParseAndCarryTheValues()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/python3")))
        QSKIP("/usr/bin/python3 is not installed (python3-prometheus-client parses the metrics)");
    // Python alone is not enough, so a trial import shows whether the module is there; a missing
    // one makes the interpreter exit with a status other than 0, and the test is skipped.
    QProcess probe;
    probe.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import prometheus_client.parser")});
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
        QSKIP("Debian's python3-prometheus-client is not installed");

    UnitRig rig;
    rig.sim.setInput(3, true);
    rig.sim.setCounter(2, -5);
    rig.sim.setRelay(4, true);
    rig.sim.setTr(2, true);
    QVERIFY(rig.sim.start());
    auto settings = UnitRig::bridgeSettings(rig.sim.port());
    settings.options.eventsPort = testsupport::freeUdpPort();
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);
    // Sent a single time, and after the bridge is up: UDP does not repeat a datagram, and one sent
    // to a port nobody has bound is lost, which would leave the counter at 0.
    testsupport::sendDatagram(settings.options.eventsPort, "DI03 ON CNT=1");

    QTemporaryDir dir;
    // Runs the exposition through the Python parser and flattens it into one object. A sample's
    // key is its name with the labels sorted in braces, such as
    // veltra_output{channel="4",kind="relay"}, and plain {} without labels; types go under "TYPE "
    // and the family's name. Text the parser rejects gives no output and thus an empty object. The
    // same file is rewritten on each call.
    const auto parse = [&](const QByteArray &text) {
        QFile file(dir.filePath(QStringLiteral("metrics.txt")));
        file.open(QIODevice::WriteOnly);
        file.write(text);
        file.close();
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"), QStringLiteral(R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    out["TYPE " + family.name] = family.type
    for s in family.samples:
        out[s.name + "{" + ",".join('%s="%s"' % kv for kv in sorted(s.labels.items())) + "}"] = s.value
print(json.dumps(out))
)"),
                      file.fileName()});
        python.waitForFinished(10000);
        if (python.exitCode() != 0)
            qWarning("%s", python.readAllStandardError().constData());
        return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    };
    const auto scrape = [&] {
        const auto reply = httpRequest(service->httpPort(), "GET", "/metrics");
        return reply ? reply->body : QByteArray();
    };

    // The datagram arrives in its own time, so whole scrapes are repeated until the event is
    // counted. Comparing with exactly 1 also means that it must not be counted twice.
    QTRY_COMPARE(parse(scrape()).value("veltra_events_total{}").toDouble(), 1.0);
    auto reply = httpRequest(service->httpPort(), "GET", "/metrics");
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->headers.value("content-type"), QByteArray("text/plain; version=0.0.4; charset=utf-8"));
    QJsonObject m = parse(reply->body);
    QVERIFY2(!m.isEmpty(), "the parser did not accept the exposition");
    QCOMPARE(m.value("veltra_input{channel=\"3\"}").toDouble(), 1.0);
    // A missing sample would read as 0 by default and pass unnoticed, so the checks that expect 0
    // use -1 as the default.
    QCOMPARE(m.value("veltra_input{channel=\"4\"}").toDouble(-1), 0.0);
    QCOMPARE(m.value("veltra_input_pulses{channel=\"2\"}").toDouble(), -5.0);
    QCOMPARE(m.value("veltra_output{channel=\"4\",kind=\"relay\"}").toDouble(), 1.0);
    QCOMPARE(m.value("veltra_output{channel=\"2\",kind=\"tr\"}").toDouble(), 1.0);
    QCOMPARE(m.value("veltra_output{channel=\"1\",kind=\"tr\"}").toDouble(-1), 0.0);
    QCOMPARE(m.value("veltra_up{}").toDouble(), 1.0);
    QVERIFY(m.value("veltra_reading_age_seconds{}").toDouble(-1) >= 0);
    QVERIFY(m.value("veltra_reading_age_seconds{}").toDouble(-1) < 5);
    QVERIFY(m.value("veltra_requests_total{function=\"read_coils\",outcome=\"ok\"}").toDouble() >= 1);
    QVERIFY(m.value("veltra_requests_total{function=\"connect\",outcome=\"ok\"}").toDouble() >= 1);
    const double count = m.value("veltra_request_duration_seconds_count{}").toDouble();
    QVERIFY(count >= 4); // the identity read and one reading's three
    // Histogram buckets are cumulative: the one up to +Inf holds every observation and has to
    // equal the count.
    QCOMPARE(m.value("veltra_request_duration_seconds_bucket{le=\"+Inf\"}").toDouble(), count);
    QVERIFY(m.value("veltra_request_duration_seconds_sum{}").toDouble() > 0);
    QCOMPARE(m.value("veltra_build_info{version=\"" VELTRA_VERSION "\"}").toDouble(), 1.0);
    // The parser drops the _total suffix from a counter family's name, so the samples are
    // veltra_requests_total while the type is found under veltra_requests.
    QCOMPARE(m.value("TYPE veltra_requests").toString(), QStringLiteral("counter"));
    QCOMPARE(m.value("TYPE veltra_request_duration_seconds").toString(), QStringLiteral("histogram"));
    QCOMPARE(m.value("TYPE veltra_input").toString(), QStringLiteral("gauge"));

    // The unit lost and back: the error counted, the reconnect too.
    rig.sim.stop();
    QTRY_VERIFY(!service->state().link.up);
    m = parse(scrape());
    QCOMPARE(m.value("veltra_up{}").toDouble(-1), 0.0);
    double errors = 0;
    // Adds up all errors whose number begins with 300. Which one is counted depends on the moment
    // at which the poll meets the stopped simulator, so the test does not ask for a certain one.
    for (auto it = m.begin(); it != m.end(); ++it)
        if (it.key().startsWith(QLatin1String("veltra_errors_total{error=\"300")))
            errors += it.value().toDouble();
    QVERIFY(errors >= 1);
    QVERIFY(rig.sim.start());
    QTRY_VERIFY(service->state().link.up);
    // The link can be up a moment before the scraped counter shows the reconnect, so this is
    // polled as well.
    QTRY_VERIFY(parse(scrape()).value("veltra_reconnects_total{}").toDouble() >= 1);
}

void tst_BridgeHttp::slowClientsDoNotDelayThePoll()
{
    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port()));
    QVERIFY(service);
    const quint16 port = service->httpPort();
    QTRY_VERIFY(service->state().reading);

    // Twenty clients trickle their heads a byte at a time; one sends a
    // hundred requests and never reads an answer.
    std::vector<std::unique_ptr<HttpTestClient>> slow;
    // These heads lack the blank line that ends them, so the server has to keep each connection
    // open and wait for more.
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<HttpTestClient>(port));
        slow.back()->send("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    HttpTestClient greedy(port);
    QByteArray many;
    for (int i = 0; i < 100; ++i)
        many += "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // All hundred requests go out in one piece and no answer is taken from this client, so the
    // answers have to pile up somewhere without holding up anyone else.
    greedy.send(many);

    // While they keep trickling, the poll goes on reading and others are
    // served; how the share holds up in time is BM_SlowlorisShare's.
    const quint64 readingsBefore = service->readingsTaken();
    int answered = 0;
    // Each round adds one byte to every slow head, makes one ordinary request and pauses 50 ms. An
    // X is no line end, so the heads stay unfinished. Success takes both 10 new readings and 5
    // answers with 200; the 60 s are a bound for slow machines, not a measure of speed.
    const bool bothWent = QTest::qWaitFor([&] {
        for (auto &client : slow)
            client->send("X");
        const auto reply = httpRequest(port, "GET", "/api/v1/status");
        answered += reply && reply->status == 200;
        QTest::qWait(50);
        return service->readingsTaken() - readingsBefore >= 10 && answered >= 5;
    }, 60000);
    QVERIFY2(bothWent, qPrintable(QStringLiteral("%1 readings, %2 answers")
                                      .arg(service->readingsTaken() - readingsBefore)
                                      .arg(answered)));
    // However many HTTP clients there are, the unit sees a single connection.
    QCOMPARE(rig.sim.connectionCount(), 1);
}

void tst_BridgeHttp::aBlockedUnitCallDoesNotDelayHttp()
{
    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto settings = UnitRig::bridgeSettings(rig.sim.port());
    // Far longer than the requests below can take: they must all be answered
    // while the worker still waits, and the dropped connection ends the wait.
    settings.options.timeoutMs = 120000;
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);

    // Taken before the simulator falls silent: a count above it shows that a request has arrived
    // which will get no answer, so the worker is surely waiting.
    const quint64 before = rig.sim.requestCount();
    rig.sim.setSilent(true);
    QTRY_VERIFY(rig.sim.requestCount() > before); // the worker now waits for an answer
    const quint64 waiting = rig.sim.requestCount();
    // The health check is expected to be 200 as well: a call still waiting within its time-out
    // does not count as a lost link.
    for (const QByteArray path : {"/api/v1/status", "/metrics", "/healthz"}) {
        const auto reply = httpRequest(service->httpPort(), "GET", path);
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
    }
    // The worker's call is still the one pending: nothing timed out or
    // went on to the next request meanwhile.
    QCOMPARE(rig.sim.requestCount(), waiting);
    QVERIFY(service->state().link.up);
    // Silence is lifted before the connection is dropped, so that a worker that connects again
    // gets its answers and does not start another long wait.
    rig.sim.setSilent(false);
    rig.sim.dropConnections(); // ends the worker's wait
}

void tst_BridgeHttp::limits_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("trickleMs");   // 0: sent at once; else a byte each
    QTest::addColumn<int>("idleFirst");   // connections opened and left idle before
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<int>("writes");

    const QByteArray get = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Builds a request head of exactly size bytes, the closing blank line included. The text
    // before the filling is 54 bytes and the end takes 4, so for 8192 the filling is 8134 bytes.
    // Sizes below 58 would make the filling's length negative.
    const auto headOf = [](int size) {
        QByteArray head = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: ";
        head += QByteArray(size - head.size() - 4, 'a');
        return head + "\r\n\r\n";
    };
    // The announced length is a parameter of its own, apart from the body's size, so that a row
    // can promise more bytes than it sends.
    const auto putWith = [](const QByteArray &body, qsizetype length) {
        return "PUT /api/v1/relay/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization
            + "Content-Length: " + QByteArray::number(length) + "\r\n\r\n" + body;
    };
    QByteArray fullBody = R"({"on": true})";
    // The 12 bytes of JSON are filled up with 4084 spaces. JSON allows blanks after the value, so
    // a body at the limit is still valid, gives 200 and makes its one write.
    fullBody += QByteArray(4096 - fullBody.size(), ' ');

    // The limit itself is allowed and one byte more is not: 8192 passes, 8193 gives 431. The body
    // rows below do the same with 4096 and 4097.
    QTest::newRow("head of 8 KiB") << headOf(8192) << 0 << 0 << QList<int>{200} << false << 0;
    QTest::newRow("head over 8 KiB") << headOf(8193) << 0 << 0 << QList<int>{431} << true << 0;
    // One header line without an end in sight: the limit must apply to the line as it grows, not
    // just to a head that has been completed.
    QTest::newRow("one long header line") << headOf(20000) << 0 << 0 << QList<int>{431} << true << 0;
    QTest::newRow("body of 4 KiB") << putWith(fullBody, fullBody.size()) << 0 << 0 << QList<int>{200} << false << 1;
    QTest::newRow("body over 4 KiB") << putWith(fullBody + ' ', fullBody.size() + 1) << 0 << 0 << QList<int>{413}
                                     << true << 0;
    // The head is 254 bytes long and has no end. At about 50 ms a byte, the test's 600 ms deadline
    // passes after some dozen bytes, long before the head is through.
    QTest::newRow("head trickled past the deadline")
        << QByteArray("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + QByteArray(200, 'a')) << 50 << 0
        << QList<int>{408} << true << 0;
    // Seven bytes of a promised hundred: the deadline has to cover the body as well as the head.
    QTest::newRow("body never completes") << putWith(R"({"on": )", 100) << 0 << 0 << QList<int>{408} << true << 0;
    // The same request as in the kept-alive rows, but here the test waits on after the answer
    // until the idle time ends the connection.
    QTest::newRow("idle keep-alive closed") << get << 0 << 0 << QList<int>{200} << true << 0;
    // Six idle connections fill the cap the test sets, so the seventh is told 503 and closed.
    QTest::newRow("connection over the cap") << get << 0 << 6 << QList<int>{503} << true << 0;
    QTest::newRow("two requests kept alive") << get + get << 0 << 0 << QList<int>{200, 200} << false << 0;
    QTest::newRow("HTTP/1.0 closes") << QByteArray("GET /healthz HTTP/1.0\r\n\r\n") << 0 << 0 << QList<int>{200}
                                     << true << 0;
    QTest::newRow("chunked body") << QByteArray("PUT /api/v1/relay/1 HTTP/1.1\r\nHost: x\r\n" + kAuthorization
                                                + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
                                  << 0 << 0 << QList<int>{501} << true << 0;
    QTest::newRow("malformed request line") << QByteArray("HELLO\r\n\r\n") << 0 << 0 << QList<int>{400} << true << 0;
    // This request has no Host either, yet 505 is expected and not 400: the version is judged
    // before the headers that it would require.
    QTest::newRow("HTTP/2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 0 << 0 << QList<int>{505} << true << 0;
    QTest::newRow("no Host") << QByteArray("GET /healthz HTTP/1.1\r\n\r\n") << 0 << 0 << QList<int>{400} << true << 0;
    // There is no Authorization here, and the answer is still 400 and not 401: a request whose
    // length is in doubt is refused before anyone asks who sent it.
    QTest::newRow("two Content-Lengths") << QByteArray("PUT /api/v1/relay/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                                                       "Content-Length: 3\r\n\r\n{}")
                                         << 0 << 0 << QList<int>{400} << true << 0;
    // A request hidden where a proxy in front would frame differently: the
    // whole connection is refused and closed, the hidden PUT never runs.
    const QByteArray hidden = "PUT /api/v1/relay/3 HTTP/1.1\r\nHost: x\r\n" + kAuthorization
        + "Content-Length: 12\r\n\r\n{\"on\": true}";
    // The announced length is that of the hidden PUT plus 5, the bytes of "0\r\n\r\n". Read by
    // length, everything is one body; read as chunked, the body ends at the 0 and the PUT becomes
    // a second request. The empty header in front must not hide the chunked one behind it, so 501
    // is expected.
    QTest::newRow("smuggled behind an empty TE, then chunked")
        << "GET /api/v1/status HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(hidden.size() + 5)
               + "\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden
        << 0 << 0 << QList<int>{501} << true << 0;
    // Taking the first, empty length as no body would let the PUT run as the next request, while
    // the second length makes it this one's body. With two readings possible, the request is
    // refused.
    QTest::newRow("smuggled behind an empty Content-Length")
        << "GET /api/v1/status HTTP/1.1\r\nHost: x\r\nContent-Length:\r\nContent-Length: "
               + QByteArray::number(hidden.size()) + "\r\n\r\n" + hidden
        << 0 << 0 << QList<int>{400} << true << 0;
    // The size of 50 is given because a C string would end at the NUL. It counts the 29 bytes of
    // the request line, 9 of Host and 12 of the last header and blank line, and has to be changed
    // along with the text.
    QTest::newRow("NUL in a value, then a PUT")
        << QByteArray("GET /api/v1/status HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 50) + hidden << 0 << 0
        << QList<int>{400} << true << 0;
    QTest::newRow("bare LF: 400 at once, not the deadline")
        << QByteArray("GET /api/v1/status HTTP/1.1\nHost: x\n\n") + hidden << 0 << 0 << QList<int>{400} << true << 0;
    // An unknown path or a wrong method is an error in a request that was framed correctly, so the
    // connection stays usable, unlike after the framing errors above.
    QTest::newRow("unknown path, then on") << "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n" + get << 0 << 0
                                           << QList<int>{404, 200} << false << 0;
    QTest::newRow("POST on the status") << QByteArray("POST /api/v1/status HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
                                        << 0 << 0 << QList<int>{405} << false << 0;
}

void tst_BridgeHttp::limits()
{
    QFETCH(QByteArray, request);
    QFETCH(int, trickleMs);
    QFETCH(int, idleFirst);
    QFETCH(QList<int>, statuses);
    QFETCH(bool, closes);
    QFETCH(int, writes);

    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto settings = UnitRig::bridgeSettings(rig.sim.port());
    // Times and cap are cut down so that each row is over within seconds. The size limits are not
    // touched, so the 8 KiB and 4 KiB rows check the defaults.
    settings.httpLimits.requestDeadlineMs = 600;
    settings.httpLimits.idleMs = 400;
    settings.httpLimits.maxConnections = 6;
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);

    // The idle clients are held here for the whole test, as letting go of them would close their
    // connections and make room under the cap.
    std::vector<std::unique_ptr<HttpTestClient>> idle;
    for (int i = 0; i < idleFirst; ++i)
        idle.push_back(std::make_unique<HttpTestClient>(service->httpPort()));
    HttpTestClient client(service->httpPort());
    std::optional<testsupport::HttpReply> first;
    qsizetype sent = 0;
    if (trickleMs > 0) {
        // Waiting for a reply after each byte sets the pace and notices an early answer. The loop
        // stops at the first answer, and sent then counts the bytes that went out, the last one
        // included.
        for (; sent < request.size() && !first; ++sent) {
            client.send(request.mid(sent, 1));
            first = client.reply(trickleMs);
        }
    } else {
        client.send(request);
        first = client.reply();
    }
    QVERIFY2(first, "no answer");
    QList<int> got{first->status};
    // The answers to several requests sent at once must come back in the order of the requests, so
    // the list is compared as a whole.
    while (got.size() < statuses.size()) {
        const auto next = client.reply();
        QVERIFY2(next, "no further answer");
        got.append(next->status);
    }
    QCOMPARE(got, statuses);
    if (first->status == 405)
        QCOMPARE(first->headers.value("allow"), QByteArray("GET, HEAD"));
    // Each byte came well within the idle time: a 408 before the last byte
    // is the deadline of the whole request, not of each byte.
    if (first->status == 408 && trickleMs > 0)
        QVERIFY2(sent < request.size(), qPrintable(QStringLiteral("408 after all %1 bytes").arg(sent)));
    // The 2 s leave room for the 400 ms idle time and the closing. A connection that should stay
    // open is looked at right after its last answer, before the idle time can end it.
    if (closes)
        QVERIFY2(client.waitClosed(2000), "the connection stays open");
    else
        QVERIFY2(!client.closed(), "the connection was closed");
    QCOMPARE(rig.writes(), writes);
    // The server serves others as before.
    idle.clear();
    // Polled, because the server notices the closed idle clients after a while; until then the cap
    // can still answer 503.
    QTRY_COMPARE(httpRequest(service->httpPort(), "GET", "/healthz")->status, 200);
}

// A client that waits for a 100 before its body gets one, and only when the
// body may come; then the request runs as any other.
void tst_BridgeHttp::expectContinue()
{
    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port()));
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);

    HttpTestClient client(service->httpPort());
    const QByteArray body = R"({"on": true})";
    // Sends the head alone and holds the body back. A server that just waited for the body would
    // leave both sides waiting until the deadline.
    QVERIFY(client.send("PUT /api/v1/relay/5 HTTP/1.1\r\nHost: x\r\n" + kAuthorization + "Expect: 100-continue\r\n"
                        "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"));
    auto reply = client.reply();
    QVERIFY(reply);
    QCOMPARE(reply->status, 100);
    QCOMPARE(rig.writes(), 0);
    QVERIFY(client.send(body));
    // The 100 was an interim answer, and this is the final one to the same request. The write may
    // happen only now that the body has come.
    reply = client.reply();
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QVERIFY(rig.sim.relay(5));

    // Too large: the refusal comes instead of the 100.
    HttpTestClient large(service->httpPort());
    // The 5000 bytes are announced and not sent, so the refusal has to follow from the head alone,
    // the limit being 4096.
    QVERIFY(large.send("PUT /api/v1/relay/5 HTTP/1.1\r\nHost: x\r\n" + kAuthorization
                       + "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
    reply = large.reply();
    QVERIFY(reply);
    QCOMPARE(reply->status, 413);
    QVERIFY(large.waitClosed());
    // Still the single write of the first client: the refused request added none.
    QCOMPARE(rig.writes(), 1);
}

void tst_BridgeHttp::aFairSharePerPeer_data()
{
    QTest::addColumn<int>("graceMs");
    QTest::addColumn<bool>("hogGetsIn"); // the hog's own next connection, displacing its oldest
    // While the hog's heads are within their grace, its own further connection gets 503. With no
    // grace they count as overdue at once, and the new one takes the place of the oldest.
    QTest::newRow("heads still within their time") << 60000 << false;
    QTest::newRow("heads overdue") << 0 << true;
}

// A peer (127.0.0.2) holds every connection with heads that never end; a
// peer under its share still gets in, in place of the hog's oldest.
void tst_BridgeHttp::aFairSharePerPeer()
{
    QFETCH(int, graceMs);
    QFETCH(bool, hogGetsIn);

    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto settings = UnitRig::bridgeSettings(rig.sim.port());
    // Twelve places with a share of four: the hog can take all twelve while nobody else wants one,
    // and is then far over its share. The long request deadline keeps its unfinished heads from
    // timing out, so that a closed connection here means a displaced one.
    settings.httpLimits.maxConnections = 12;
    settings.httpLimits.sharePerPeer = 4;
    settings.httpLimits.headGraceMs = graceMs;
    settings.httpLimits.requestDeadlineMs = 60000;
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);
    const quint16 port = service->httpPort();

    std::vector<std::unique_ptr<HttpTestClient>> hog;
    // Opened one after the other, so hog[0] is the oldest; the checks on who was displaced rely on
    // this order.
    for (int i = 0; i < 12; ++i) {
        hog.push_back(std::make_unique<HttpTestClient>(port, "127.0.0.2"));
        QVERIFY(hog.back()->send("GET /api/v1/status HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    }
    HttpTestClient more(port, "127.0.0.2");
    QVERIFY(more.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto moreReply = more.reply();
    QVERIFY(moreReply);
    QCOMPARE(moreReply->status, hogGetsIn ? 200 : 503);
    if (hogGetsIn)
        QVERIFY2(hog[0]->waitClosed(), "the hog's oldest connection stays");

    // Both kept open, so that the second finds every place taken as well
    // (the first one's leaving would make room without displacing anyone).
    std::vector<std::unique_ptr<HttpTestClient>> fair;
    for (const char *peer : {"127.0.0.1", "127.0.0.3"}) {
        fair.push_back(std::make_unique<HttpTestClient>(port, peer));
        QVERIFY(fair.back()->send("GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto reply = fair.back()->reply();
        QVERIFY2(reply, peer);
        QCOMPARE(reply->status, 200);
    }
    // Each newcomer displaced one of the hog's connections, the oldest first.
    const int displaced = hogGetsIn ? 3 : 2;
    for (int i = 0; i < displaced; ++i)
        QVERIFY2(hog[i]->waitClosed(), qPrintable(QString::number(i)));
    for (int i = displaced; i < 12; ++i)
        QVERIFY2(!hog[i]->closed(), qPrintable(QString::number(i)));
}

// curl, trusting the test's CA alone, gets the status over HTTPS; a client
// speaking plain HTTP to the same port gets no answer and is cut off.
void tst_BridgeHttp::httpsServesTheStatus()
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        QSKIP("curl is not installed");
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend here");
    QTemporaryDir dir;
    const QString made = testsupport::makeTestCertificates(dir.path());
    QVERIFY2(made.isEmpty(), qPrintable(made));
    QString why;
    const auto tls = bridge::serverTls(readFile(dir, "server.pem"), readFile(dir, "server.key"), &why);
    QVERIFY2(tls, qPrintable(why));

    UnitRig rig;
    rig.sim.setInput(2, true);
    QVERIFY(rig.sim.start());
    auto settings = UnitRig::bridgeSettings(rig.sim.port());
    settings.httpTls = tls;
    auto service = testsupport::startBridge(settings);
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);

    QProcess get;
    // The -w option puts a line end and the status code after the body, and --noproxy keeps proxy
    // settings of the environment out of the way.
    get.start(curl, {QStringLiteral("-sS"), QStringLiteral("--noproxy"), QStringLiteral("*"), QStringLiteral("--cacert"),
                     dir.filePath(QStringLiteral("ca.pem")), QStringLiteral("-w"), QStringLiteral("\n%{http_code}"),
                     QStringLiteral("https://127.0.0.1:%1/api/v1/status").arg(service->httpPort())});
    // Polling keeps this thread's event loop running while curl talks to the bridge;
    // waitForFinished() would block without running it.
    QTRY_COMPARE_WITH_TIMEOUT(get.state(), QProcess::NotRunning, 20000);
    const QByteArray out = get.readAllStandardOutput();
    QVERIFY2(get.exitCode() == 0, get.readAllStandardError().constData());
    QVERIFY2(out.endsWith("\n200"), out.constData());
    // The status code is cut off at the last line end, not the first, as the JSON may contain line
    // ends itself.
    QCOMPARE(QJsonDocument::fromJson(out.left(out.lastIndexOf('\n'))).object().value("DI2").toString(),
             QStringLiteral("ON"));

    HttpTestClient plain(service->httpPort());
    QVERIFY(plain.send("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    QVERIFY(plain.waitClosed());
    // The connection is known to be closed by now, so there is nothing to wait for: no reply may
    // have been received.
    QVERIFY(!plain.reply(0));
}

void tst_BridgeHttp::tlsRuleAtStart_data()
{
    QTest::addColumn<QStringList>("arguments"); // TOKEN, CERT, KEY, OPENKEY stand for the files
    QTest::addColumn<int>("exitCode");           // -1: starts and serves
    QTest::addColumn<QString>("says");

    const QString token = QStringLiteral("--token-file=TOKEN");
    const QStringList tls{QStringLiteral("--http-cert=CERT"), QStringLiteral("--http-key=KEY")};
    const auto http = [](const char *endpoint) { return QStringLiteral("--http=%1").arg(QLatin1String(endpoint)); };
    QTest::newRow("any address, a token, no TLS") << QStringList{http("0.0.0.0:0"), token} << 2
                                                  << QStringLiteral("clear text");
    QTest::newRow("IPv6 any, a token, no TLS") << QStringList{http("[::]:0"), token} << 2 << QStringLiteral("clear text");
    // The refusal goes by the address as given. The message has to name the option that permits
    // clear text, so a mere failure to bind would not satisfy the row.
    QTest::newRow("a plant address, a token, no TLS") << QStringList{http("192.168.0.200:9740"), token} << 2
                                                      << QStringLiteral("--insecure-http");
    QTest::newRow("any address, a token, --insecure-http")
        << QStringList{http("0.0.0.0:0"), token, QStringLiteral("--insecure-http")} << -1 << QString();
    QTest::newRow("any address, a token, TLS") << QStringList{http("0.0.0.0:0"), token} + tls << -1
                                               << QStringLiteral("with TLS");
    // Without a token there is nothing secret to send, so clear text on any address is accepted,
    // and the log has to say that the bridge is read-only.
    QTest::newRow("any address, read-only") << QStringList{http("0.0.0.0:0")} << -1 << QStringLiteral("read-only");
    QTest::newRow("loopback, a token") << QStringList{http("127.0.0.1:0"), token} << -1 << QString();
    QTest::newRow("IPv6 loopback, a token") << QStringList{http("[::1]:0"), token} << -1 << QString();
    // CREDENTIALS: the token comes from $CREDENTIALS_DIRECTORY, as a service manager hands it over.
    QTest::newRow("any address, a credential token, no TLS")
        << QStringList{http("0.0.0.0:0"), QStringLiteral("CREDENTIALS")} << 2 << QStringLiteral("clear text");
    QTest::newRow("loopback, a credential token") << QStringList{http("127.0.0.1:0"), QStringLiteral("CREDENTIALS")}
                                                  << -1 << QString();
    QTest::newRow("a certificate without its key") << QStringList{QStringLiteral("--http-cert=CERT")} << 2
                                                   << QStringLiteral("needs --http-key");
    // The key itself is good here; it is the file's permissions that are refused.
    QTest::newRow("a key others may read") << QStringList{QStringLiteral("--http-cert=CERT"),
                                                          QStringLiteral("--http-key=OPENKEY")}
                                           << 2 << QStringLiteral("HTTP key: ");
    QTest::newRow("the key as the certificate") << QStringList{QStringLiteral("--http-cert=KEY"),
                                                               QStringLiteral("--http-key=KEY")}
                                                << 2 << QStringLiteral("no PEM certificate");
    QTest::newRow("the certificate as the key") << QStringList{QStringLiteral("--http-cert=CERT"),
                                                               QStringLiteral("--http-key=CERT")}
                                                << 2 << QStringLiteral("no unencrypted PEM private key");
}

// The program refuses, with one line and status 2, to let a token cross a
// network in clear text; it starts where it need not.
void tst_BridgeHttp::tlsRuleAtStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);

    QTemporaryDir dir;
    const QString made = testsupport::makeTestCertificates(dir.path());
    if (!made.isEmpty())
        QSKIP(qPrintable(made));
    const QString tokenFile = dir.filePath(QStringLiteral("token"));
    QFile token(tokenFile);
    QVERIFY(token.open(QIODevice::WriteOnly));
    token.write("test-token\n");
    token.close();
    // Owner access only, so that the rows do not depend on the umask under which the test runs.
    QFile::setPermissions(tokenFile, QFile::ReadOwner | QFile::WriteOwner);
    // So that the certificate passes the key file's rules where it stands for the key.
    QFile::setPermissions(dir.filePath(QStringLiteral("server.pem")), QFile::ReadOwner | QFile::WriteOwner);
    const QString openKey = dir.filePath(QStringLiteral("open.key"));
    QVERIFY(QFile::copy(dir.filePath(QStringLiteral("server.key")), openKey));
    QFile::setPermissions(openKey, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    for (QString &argument : arguments) {
        // OPENKEY has to be replaced before KEY, which it contains: the other way round it would
        // become OPEN followed by a path. The replacement respects case, so options such as
        // --http-key keep their names.
        argument.replace(QLatin1String("OPENKEY"), openKey);
        argument.replace(QLatin1String("TOKEN"), tokenFile);
        argument.replace(QLatin1String("CERT"), dir.filePath(QStringLiteral("server.pem")));
        argument.replace(QLatin1String("KEY"), dir.filePath(QStringLiteral("server.key")));
    }

    QProcess bridge;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A value inherited from the environment would hand the bridge a token the row does not
    // mention, so it is removed and set again just for the rows that ask for it.
    environment.remove(QStringLiteral("CREDENTIALS_DIRECTORY"));
    // CREDENTIALS is a mark for the test and no argument of the program; removeAll() takes it out
    // and tells whether it was there.
    if (arguments.removeAll(QStringLiteral("CREDENTIALS")) > 0) {
        const QString credentials = dir.filePath(QStringLiteral("credentials"));
        QVERIFY(QDir().mkdir(credentials));
        QVERIFY(QFile::copy(tokenFile, credentials + QStringLiteral("/token")));
        environment.insert(QStringLiteral("CREDENTIALS_DIRECTORY"), credentials);
    }
    bridge.setProcessEnvironment(environment);
    // No simulator is started for the port passed here: the bridge has to come up and listen for
    // HTTP without its unit.
    bridge.start(QStringLiteral(VELTRA_BRIDGE_PATH),
                 QStringList{QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                             QString::number(testsupport::freeUdpPort())} + arguments);
    QVERIFY(bridge.waitForStarted());
    QByteArray log;
    // Two ends are possible, the line that says it listens or the end of the process. Waiting for
    // either keeps a wrong outcome from costing the full 20 s and leaves its log for the message.
    const bool done = QTest::qWaitFor([&] {
        log += bridge.readAllStandardError();
        return log.contains("HTTP listening on") || bridge.state() == QProcess::NotRunning;
    }, 20000);
    QVERIFY2(done, log.constData());
    if (exitCode < 0) {
        QVERIFY2(log.contains("HTTP listening on"), log.constData());
        bridge.terminate();
        QVERIFY(bridge.waitForFinished(5000));
    } else {
        QTRY_COMPARE(bridge.state(), QProcess::NotRunning);
        // Reads what was written between the last look and the exit, as the line count below needs
        // the complete output.
        log += bridge.readAllStandardError();
        QCOMPARE(bridge.exitCode(), exitCode);
        QCOMPARE(log.count('\n'), 1);
    }
    QVERIFY2(log.contains(says.toUtf8()), log.constData());
}

// Two stream clients, one reading and one never: the one that does not read
// is dropped at its bound, the other goes on receiving. Streams have a cap of
// their own, apart from request connections.
void tst_BridgeHttp::aStreamClientThatDoesNotReadIsDropped()
{
    bridge::HttpLimits limits;
    limits.maxConnections = 2;
    limits.maxStreams = 2;
    // A stream that has more than this waiting to be sent is dropped, so the figures in the loop
    // below are chosen around these 64 KiB.
    limits.maxStreamUnsent = 64 * 1024;
    StreamServer rig(limits);
    const quint16 port = rig.server.port();

    // Two streams beside two request connections. One after the other: each
    // is a request connection until its stream starts.
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<HttpTestClient>(port));
        HttpTestClient *client = clients.back().get();
        QVERIFY(client->send(kAskStream));
        const auto head = client->reply();
        QVERIFY(head);
        QCOMPARE(head->status, 200);
        QCOMPARE(head->headers.value("content-type"), QByteArray("text/event-stream; charset=utf-8"));
        QCOMPARE(head->headers.value("cache-control"), QByteArray("no-store"));
        // With no length announced, the client can tell the end of a stream only by the connection
        // closing, so the answer must not promise to keep it alive.
        QCOMPARE(head->headers.value("connection"), QByteArray("close"));
        QVERIFY(!head->headers.contains("content-length"));
    }
    QCOMPARE(rig.streams.size(), 2);
    HttpTestClient &reader = *clients[0];
    HttpTestClient &stalled = *clients[1];

    // The cap: a third stream is answered 503; a request beside the streams
    // is served, and HEAD gets the head alone.
    {
        // With both streams taken, the third request is still read and answered, and then closed.
        // It needs a request connection for that, which is why the two caps are kept apart.
        HttpTestClient third(port);
        QVERIFY(third.send(kAskStream));
        QCOMPARE(third.reply()->status, 503);
        QVERIFY(third.waitClosed());
    }
    QTRY_COMPARE(httpRequest(port, "GET", "/other")->status, 200);
    HttpTestClient head(port);
    QVERIFY(head.send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    QCOMPARE(head.reply()->status, 200);
    QVERIFY(head.waitClosed());
    // Everything up to the blank line went into the reply; any byte left over would be a body,
    // which HEAD must not have.
    QVERIFY(head.takeReceived().isEmpty());

    // The spy has to be in place before the drop, as a signal sent earlier would not be counted.
    QSignalSpy dropped(rig.streams[1].data(), &bridge::HttpStream::closed);
    const QByteArray event = "data: " + QByteArray(16 * 1024, 'x') + "\n\n";
    qint64 toReader = 0;
    qint64 byReader = 0;
    bool refused = false;
    // Floods the stalled client until send() refuses. How many events that takes is not fixed,
    // since the system's socket buffers fill up before anything waits in the server.
    const bool done = QTest::qWaitFor([&] {
        for (int i = 0; i < 16 && !refused; ++i) {
            // The reader gets another event only while less than 32 KiB are outstanding. With
            // 16392 bytes an event, it has at most 32767 + 16392 = 49159 on the way, below the 64
            // KiB bound, so it cannot be dropped for being slow.
            if (toReader - byReader < 32 * 1024 && rig.streams[0]->send(event))
                toReader += event.size();
            refused = !rig.streams[1]->send(event);
        }
        byReader += reader.takeReceived().size();
        return refused;
    }, 60000);
    QVERIFY2(done, "the client that does not read was never dropped");
    QTRY_COMPARE(dropped.count(), 1);
    QVERIFY(stalled.waitClosed());
    // After the drop the stream object may be gone already or still exist; if it exists, it must
    // refuse further data.
    QVERIFY(!rig.streams[1] || !rig.streams[1]->send("data: more\n\n"));

    // The reader had everything so far and goes on.
    QVERIFY(rig.streams[0]);
    QVERIFY(rig.streams[0]->send("data: end\n\n"));
    // Closing right after a send must not lose the event just handed over; the checks below want
    // it as the last thing received.
    rig.streams[0]->close();
    QByteArray tail;
    QVERIFY(QTest::qWaitFor([&] {
        tail += reader.takeReceived();
        return reader.closed();
    }, 10000));
    // Takes what may have arrived between the last read in the loop and the moment the connection
    // was seen closed.
    tail += reader.takeReceived();
    // The totals must match to the byte, which rules out both lost and repeated data, and shows
    // that the stream carries the events without any framing added.
    QCOMPARE(byReader + tail.size(), toReader + qsizetype(strlen("data: end\n\n")));
    QVERIFY(tail.endsWith("data: end\n\n"));

    // The dropped stream's place is free again.
    HttpTestClient again(port);
    QVERIFY(again.send(kAskStream));
    QCOMPARE(again.reply()->status, 200);
}

void tst_BridgeHttp::aStreamOverTls()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend here");
    QTemporaryDir dir;
    const QString made = testsupport::makeTestCertificates(dir.path());
    QVERIFY2(made.isEmpty(), qPrintable(made));
    QString why;
    const auto tls = bridge::serverTls(readFile(dir, "server.pem"), readFile(dir, "server.key"), &why);
    QVERIFY2(tls, qPrintable(why));
    StreamServer rig(bridge::HttpLimits(), tls);

    QSslSocket client;
    QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
    // The test's own CA replaces the system's list, so the handshake succeeds only if the server
    // shows the certificate made here.
    trust.setCaCertificates(QSslCertificate::fromData(readFile(dir, "ca.pem")));
    client.setSslConfiguration(trust);
    // The connection goes to the numeric address, while the certificate is checked against the
    // name given last.
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), rig.server.port(), QStringLiteral("localhost"));
    QTRY_VERIFY(client.isEncrypted());
    QVERIFY(client.sessionProtocol() == QSsl::TlsV1_3 || client.sessionProtocol() == QSsl::TlsV1_2);
    client.write(kAskStream);
    // The request has to reach the handler before there is a stream to send on.
    QTRY_COMPARE(rig.streams.size(), 1);
    QVERIFY(rig.streams[0]->send("data: hello\n\n"));
    QByteArray got;
    // Each try adds what has arrived since the last, as the head and the event may come in
    // separate pieces. The event must follow the head's blank line directly, with no chunk size in
    // between.
    QTRY_VERIFY((got += client.readAll()).endsWith("\r\n\r\ndata: hello\n\n"));
    QVERIFY(got.startsWith("HTTP/1.1 200 OK\r\n"));
    rig.streams[0]->close();
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
}

VELTRA_BRIDGE_TEST_MAIN(tst_BridgeHttp)
#include "tst_bridgehttp.moc"
