// What the bridge serves for its web console, over real requests against the
// in-process bridge and simulated unit: the page and its files with the
// headers that keep it to its own origin, the write permission in the status,
// and the counters' trend with its bounds. The page itself is tested in a
// real browser (web/test_console.py).

#include "bridgerig.h"
#include "guardedtest.h"
#include "httptestclient.h"
#include "loopbacksocket.h"
#include "trendstore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

using testsupport::httpRequest;
using testsupport::UnitRig;

namespace {

VELTRALib::UnitStatus countersAt(qint32 base)
{
    VELTRALib::UnitStatus status;
    for (int i = 0; i < VELTRALib::kInputChannels; ++i)
        status.channels[size_t(VELTRALib::kInputChannels + i)] = base + i;
    return status;
}

QJsonObject jsonOf(const QByteArray &bytes) { return QJsonDocument::fromJson(bytes).object(); }

} // namespace

class tst_BridgeWeb : public QObject
{
    Q_OBJECT

private slots:
    void consoleFilesCarryTheSafeHeaders_data();
    void consoleFilesCarryTheSafeHeaders();
    void thePageLoadsNothingFromOutside();
    void consoleRoutesRefuseOtherMethods();
    void statusSaysWhetherWritesAreOpen_data();
    void statusSaysWhetherWritesAreOpen();
    void trendStoreKeepsItsBounds();
    void trendAnswersTheCountersRead();
    void aLargeAnswerComesWholeThroughASmallWindow();
};

void tst_BridgeWeb::consoleFilesCarryTheSafeHeaders_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("startsWith");
    QTest::newRow("page") << QByteArray("/") << QByteArray("text/html; charset=utf-8") << QByteArray("<!doctype html>");
    QTest::newRow("style") << QByteArray("/console.css") << QByteArray("text/css; charset=utf-8") << QByteArray("/*");
    QTest::newRow("script") << QByteArray("/console.js") << QByteArray("text/javascript; charset=utf-8")
                            << QByteArray("//");
    QTest::newRow("icon") << QByteArray("/favicon.ico") << QByteArray("image/x-icon")
                          << QByteArray("\x00\x00\x01\x00\x01\x00", 6);
}

void tst_BridgeWeb::consoleFilesCarryTheSafeHeaders()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, startsWith);
    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port()));
    QVERIFY(service);

    // Served before the first reading too: the page shows that it waits.
    const auto reply = httpRequest(service->httpPort(), "GET", path);
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->headers.value("content-type"), contentType);
    QCOMPARE(reply->headers.value("content-security-policy"), QByteArray("default-src 'self'; frame-ancestors 'none'"));
    QCOMPARE(reply->headers.value("x-content-type-options"), QByteArray("nosniff"));
    QCOMPARE(reply->headers.value("referrer-policy"), QByteArray("no-referrer"));
    QVERIFY2(reply->body.startsWith(startsWith), reply->body.left(40).toHex().constData());
}

// The policy forbids inline script and style and other origins; a page that
// held any would be broken in the browser, so the files are held to it here.
void tst_BridgeWeb::thePageLoadsNothingFromOutside()
{
    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port()));
    QVERIFY(service);
    const QByteArray page = httpRequest(service->httpPort(), "GET", "/")->body;
    const QByteArray script = httpRequest(service->httpPort(), "GET", "/console.js")->body;
    const QByteArray style = httpRequest(service->httpPort(), "GET", "/console.css")->body;

    static const QRegularExpression reference(QStringLiteral("(?:src|href)=\"([^\"]*)\""));
    int references = 0;
    for (auto match = reference.globalMatch(QString::fromUtf8(page)); match.hasNext(); ++references) {
        const QString target = match.next().captured(1);
        QVERIFY2(target.startsWith(QLatin1Char('/')) && !target.startsWith(QLatin1String("//")), qPrintable(target));
        QCOMPARE(httpRequest(service->httpPort(), "GET", target.toUtf8())->status, 200);
    }
    QCOMPARE(references, 3); // icon, style sheet, script
    static const QRegularExpression inlineCode(QStringLiteral("<script(?![^>]*\\bsrc=)|<style|\\sstyle=|\\son[a-z]+="),
                                               QRegularExpression::CaseInsensitiveOption);
    QVERIFY2(!inlineCode.match(QString::fromUtf8(page)).hasMatch(), "inline script, style or handler in the page");
    // Outside text goes in as text: no way into the page as markup.
    for (const char *markup : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                               "new Function"})
        QVERIFY2(!script.contains(markup), markup);
    // An address elsewhere, or a style sheet's url(): the SVG namespace's name is no request.
    static const QRegularExpression elsewhere(QStringLiteral("https?://(?!www\\.w3\\.org/2000/svg\\b)|url\\("));
    for (const QByteArray &file : {page, script, style}) {
        const auto match = elsewhere.match(QString::fromUtf8(file));
        QVERIFY2(!match.hasMatch(), qPrintable(QString::fromUtf8(file).mid(match.capturedStart(), 60)));
    }
}

void tst_BridgeWeb::consoleRoutesRefuseOtherMethods()
{
    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port()));
    QVERIFY(service);
    for (const QByteArray path : {"/", "/favicon.ico", "/api/v1/trend"}) {
        const auto reply = httpRequest(service->httpPort(), "POST", path, "x");
        QVERIFY(reply);
        QCOMPARE(reply->status, 405);
        QCOMPARE(reply->headers.value("allow"), QByteArray("GET, HEAD"));
    }
    for (const QByteArray path : {"/index.html", "/console.js/", "/web/console.js", "/console.css.map"})
        QCOMPARE(httpRequest(service->httpPort(), "GET", path)->status, 404);
}

void tst_BridgeWeb::statusSaysWhetherWritesAreOpen_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<bool>("writable");
    QTest::newRow("with a token") << QByteArray("test-token") << true;
    QTest::newRow("read-only") << QByteArray() << false;
}

void tst_BridgeWeb::statusSaysWhetherWritesAreOpen()
{
    QFETCH(QByteArray, token);
    QFETCH(bool, writable);
    UnitRig rig;
    QVERIFY(rig.sim.start());
    rig.sim.stop(); // first without a reading: the short status
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port(), token));
    QVERIFY(service);
    QTRY_COMPARE(service->state().link.error, 30001);
    auto reply = httpRequest(service->httpPort(), "GET", "/api/v1/status");
    QCOMPARE(reply->status, 503);
    QVERIFY(jsonOf(reply->body).value("writable").isBool());
    QCOMPARE(jsonOf(reply->body).value("writable").toBool(), writable);

    QVERIFY(rig.sim.start());
    QTRY_VERIFY(service->state().reading);
    reply = httpRequest(service->httpPort(), "GET", "/api/v1/status");
    QCOMPARE(reply->status, 200);
    QVERIFY(jsonOf(reply->body).value("writable").isBool());
    QCOMPARE(jsonOf(reply->body).value("writable").toBool(), writable);
}

void tst_BridgeWeb::trendStoreKeepsItsBounds()
{
    using bridge::TrendStore;
    TrendStore store;
    const qint64 start = 1'800'000'000'000;
    // A reading every 100 ms for 25 minutes: one sample per gap, a span's worth kept.
    qint64 t = start;
    for (; t < start + 25 * 60 * 1000; t += 100)
        store.add(t, countersAt(qint32((t - start) / 100)));
    const qint64 now = t - 100; // the last reading
    QCOMPARE(store.size(), TrendStore::kMaxSamples - 1);
    const QJsonObject trend = jsonOf(store.json(now));
    QCOMPARE(trend.size(), 16);
    for (int n = 1; n <= 16; ++n) {
        const QJsonArray points = trend.value(QStringLiteral("CNT%1").arg(n)).toArray();
        QCOMPARE(points.size(), qsizetype(TrendStore::kMaxSamples - 1));
        qint64 previous = 0;
        for (const QJsonValue &point : points) {
            const qint64 at = qint64(point.toArray().at(0).toDouble());
            QVERIFY(at > now - TrendStore::kSpanMs);
            QVERIFY(previous == 0 || at - previous >= TrendStore::kSampleGapMs);
            QCOMPARE(point.toArray().at(1).toInteger(), (at - start) / 100 + n - 1);
            previous = at;
        }
    }
    // Asked later without new readings: what has aged out of the span is left out.
    const QJsonObject later = jsonOf(store.json(now + TrendStore::kSpanMs - 30'000));
    QCOMPARE(later.value("CNT1").toArray().size(), 6);
    QCOMPARE(jsonOf(store.json(now + TrendStore::kSpanMs)).value("CNT1").toArray().size(), 0);

    // The clock set back: the trend starts anew rather than run backwards.
    store.add(start, countersAt(-5));
    QCOMPARE(store.size(), size_t(1));
    const QJsonArray anew = jsonOf(store.json(start + 1)).value("CNT16").toArray();
    QCOMPARE(anew.size(), 1);
    QCOMPARE(anew.at(0).toArray().at(1).toInt(), 10);
}

void tst_BridgeWeb::trendAnswersTheCountersRead()
{
    UnitRig rig;
    rig.sim.setCounter(3, 12345);
    rig.sim.setCounter(16, -7);
    QVERIFY(rig.sim.start());
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port()));
    QVERIFY(service);
    QTRY_VERIFY(service->state().reading);
    const auto reply = httpRequest(service->httpPort(), "GET", "/api/v1/trend");
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->headers.value("content-type"), QByteArray("application/json"));
    const QJsonObject trend = jsonOf(reply->body);
    QCOMPARE(trend.size(), 16);
    // Polled every 50 ms, sampled once per gap: one sample in the first seconds.
    const QJsonArray cnt3 = trend.value("CNT3").toArray();
    QVERIFY(!cnt3.isEmpty() && cnt3.size() <= 2);
    QCOMPARE(cnt3.at(0).toArray().at(1).toInt(), 12345);
    QCOMPARE(trend.value("CNT16").toArray().at(0).toArray().at(1).toInt(), -7);
    const qint64 at = qint64(cnt3.at(0).toArray().at(0).toDouble());
    QVERIFY(at <= service->state().reading->time.toMSecsSinceEpoch());
    QVERIFY(QDateTime::currentMSecsSinceEpoch() - at < bridge::TrendStore::kSpanMs);
}

void tst_BridgeWeb::aLargeAnswerComesWholeThroughASmallWindow()
{
    UnitRig rig;
    QVERIFY(rig.sim.start());
    auto service = testsupport::startBridge(UnitRig::bridgeSettings(rig.sim.port()));
    QVERIFY(service);
    const QByteArray expected = httpRequest(service->httpPort(), "GET", "/console.js")->body;
    QVERIFY(expected.size() > 16 * 1024);

    // Answers to requests sent at once, more than the system buffers (some
    // 6 MB), through a small receive window: the system takes the first ones
    // at once, then part of one, and the server queues the rest behind them,
    // in order.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in address = testsupport::loopbackAddress(service->httpPort());
    QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    constexpr int kAnswers = 300;
    QByteArray ask;
    for (int i = 1; i <= kAnswers; ++i)
        ask += QByteArray("GET /console.js HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            + (i == kAnswers ? "Connection: close\r\n\r\n" : "\r\n");
    QCOMPARE(::send(fd, ask.constData(), size_t(ask.size()), MSG_NOSIGNAL), ssize_t(ask.size()));
    QByteArray got;
    const bool ended = QTest::qWaitFor([&] {
        char buffer[512];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) != 0; got.append(buffer, n))
            if (n < 0)
                return false; // nothing more yet
        return true;
    }, 10000);
    ::close(fd);
    QVERIFY(ended);
    QVERIFY(got.startsWith("HTTP/1.1 200 "));
    QCOMPARE(got.count("HTTP/1.1 200 "), kAnswers);
    QCOMPARE(got.count("\r\n\r\n" + expected), kAnswers);
    QVERIFY(got.endsWith(expected));
}

VELTRA_BRIDGE_TEST_MAIN(tst_BridgeWeb)
#include "tst_bridgeweb.moc"
