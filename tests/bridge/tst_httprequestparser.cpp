// The HTTP request framing as pure functions: a table of raw heads, and a
// seeded mutation run over the corpus in httpcorpus/ that holds every
// accepted request to the parser's promises.

#include "guardedtest.h"
#include "httprequestparser.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <random>

using bridge::HeadScan;
using bridge::HttpLimits;
using bridge::ParsedHead;

namespace {

// A head as the connection takes it: scanned for its end, then parsed.
ParsedHead frame(const QByteArray &bytes, const HttpLimits &limits = HttpLimits())
{
    const HeadScan scan = bridge::scanRequestHead(bytes);
    if (scan.outcome == HeadScan::Malformed) {
        ParsedHead refused;
        refused.status = 400;
        return refused;
    }
    if (scan.outcome == HeadScan::Incomplete) {
        ParsedHead incomplete;
        incomplete.status = 0;
        return incomplete;
    }
    return bridge::parseRequestHead(QByteArrayView(bytes).first(scan.length), limits);
}

QByteArray serialised(const ParsedHead &head)
{
    const bridge::HttpRequest &r = head.request;
    QByteArray out = r.method + ' ' + r.path + (r.query.isNull() ? QByteArray() : '?' + r.query) + ' '
        + (r.http11 ? "HTTP/1.1" : "HTTP/1.0") + "\r\n";
    for (const auto &[name, value] : r.headers)
        out += name + ": " + value + "\r\n";
    return out + "\r\n";
}

QList<QByteArray> corpus()
{
    QList<QByteArray> heads;
    const QDir dir(QStringLiteral(VELTRA_HTTP_CORPUS));
    for (const QString &name : dir.entryList({QStringLiteral("*.http")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            heads.append(file.readAll());
    }
    return heads;
}

} // namespace

class tst_HttpRequestParser : public QObject
{
    Q_OBJECT

private slots:
    void heads_data();
    void heads();
    void theEndIsFoundWhateverThePieces();
    void mutatedHeadsKeepThePromises();
};

void tst_HttpRequestParser::heads_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<int>("status");      // 0: accepted; -1: still incomplete
    QTest::addColumn<qint64>("body");     // accepted: the body length
    QTest::addColumn<bool>("keepAlive");
    QTest::addColumn<bool>("expect");

    const QByteArray put = "PUT /api/v1/relay/3 HTTP/1.1\r\nHost: x\r\n";
    const auto withLength = [&](const QByteArray &fields) { return put + fields + "\r\n"; };

    QTest::newRow("GET") << QByteArray("GET /api/v1/status?a=b HTTP/1.1\r\nHost: x\r\n\r\n") << 0 << qint64(0) << true
                         << false;
    QTest::newRow("HEAD") << QByteArray("HEAD /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n") << 0 << qint64(0) << true
                          << false;
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET / HTTP/1.0\r\n\r\n") << 0 << qint64(0) << false << false;
    QTest::newRow("HTTP/1.0 keep-alive") << QByteArray("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n") << 0
                                         << qint64(0) << true << false;
    QTest::newRow("close among tokens") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nConnection: foo, CLOSE\r\n\r\n")
                                        << 0 << qint64(0) << false << false;
    QTest::newRow("closed is not close") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nConnection: closed\r\n\r\n")
                                         << 0 << qint64(0) << true << false;
    QTest::newRow("Content-Length 5") << withLength("Content-Length: 5\r\n") << 0 << qint64(5) << true << false;
    QTest::newRow("Content-Length with blanks around") << withLength("Content-Length: \t5 \r\n") << 0 << qint64(5)
                                                       << true << false;
    QTest::newRow("Content-Length 0005") << withLength("Content-Length: 0005\r\n") << 0 << qint64(5) << true << false;
    QTest::newRow("same Content-Length twice") << withLength("Content-Length: 5\r\ncontent-length: 5\r\n") << 0
                                               << qint64(5) << true << false;
    QTest::newRow("Content-Length +5") << withLength("Content-Length: +5\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("Content-Length -1") << withLength("Content-Length: -1\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("Content-Length 1 2") << withLength("Content-Length: 1 2\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("Content-Length 5,5") << withLength("Content-Length: 5,5\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("Content-Length 0x5") << withLength("Content-Length: 0x5\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("Content-Length 2^63") << withLength("Content-Length: 9223372036854775808\r\n") << 400 << qint64(0)
                                         << false << false;
    QTest::newRow("Content-Length 2^64+5") << withLength("Content-Length: 18446744073709551621\r\n") << 400
                                           << qint64(0) << false << false;
    QTest::newRow("Content-Length 2^63-1") << withLength("Content-Length: 9223372036854775807\r\n") << 413
                                           << qint64(0) << false << false;
    QTest::newRow("Content-Length over the limit") << withLength("Content-Length: 4097\r\n") << 413 << qint64(0)
                                                   << false << false;
    QTest::newRow("empty Content-Length") << withLength("Content-Length:\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("empty Content-Length, then a second") << withLength("Content-Length:\r\nContent-Length: 12\r\n")
                                                         << 400 << qint64(0) << false << false;
    QTest::newRow("a second, then empty") << withLength("Content-Length: 12\r\nContent-Length: \r\n") << 400
                                          << qint64(0) << false << false;
    QTest::newRow("two different Content-Lengths") << withLength("Content-Length: 2\r\nContent-Length: 3\r\n") << 400
                                                   << qint64(0) << false << false;
    QTest::newRow("Transfer-Encoding chunked") << withLength("Transfer-Encoding: chunked\r\n") << 501 << qint64(0)
                                               << false << false;
    QTest::newRow("lower-case transfer-encoding") << withLength("transfer-encoding: chunked\r\n") << 501 << qint64(0)
                                                  << false << false;
    QTest::newRow("Transfer-Encoding identity") << withLength("TRANSFER-ENCODING: identity\r\n") << 501 << qint64(0)
                                                << false << false;
    QTest::newRow("empty TE, then chunked, beside Content-Length")
        << withLength("Content-Length: 30\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\n") << 501 << qint64(0)
        << false << false;
    QTest::newRow("NUL in a value") << withLength(QByteArray("X-A: a\0b\r\n", 10)) << 400 << qint64(0) << false
                                    << false;
    QTest::newRow("ESC in a value") << withLength("X-A: a\x1b[31m\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("DEL in a value") << withLength("X-A: a\x7f\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("tab and high bytes in a value") << withLength("X-A: a\tb \xc3\xa9\r\n") << 0 << qint64(0) << true
                                                   << false;
    QTest::newRow("bare LF ending the head") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\n") << 400 << qint64(0)
                                             << false << false;
    QTest::newRow("bare LF throughout") << QByteArray("GET / HTTP/1.1\nHost: x\n\n") << 400 << qint64(0) << false
                                        << false;
    QTest::newRow("bare LF before the end came") << QByteArray("GET / HTTP/1.1\nHost: x") << 400 << qint64(0)
                                                 << false << false;
    QTest::newRow("bare CR") << QByteArray("GET / HTTP/1.1\r\nHost: x\rX-A: b\r\n\r\n") << 400 << qint64(0) << false
                             << false;
    QTest::newRow("incomplete") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r") << -1 << qint64(0) << false
                                << false;
    QTest::newRow("obs-fold") << withLength("X-A: a\r\n b\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("obs-fold with tab") << withLength("X-A: a\r\n\tb\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("colon-less line") << withLength("X-A\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("empty name") << withLength(": a\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("blank before the colon") << withLength("Content-Length : 5\r\n") << 400 << qint64(0) << false
                                            << false;
    QTest::newRow("duplicate Host") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n") << 400 << qint64(0)
                                    << false << false;
    QTest::newRow("same Host twice") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n") << 400 << qint64(0)
                                     << false << false;
    QTest::newRow("no Host") << QByteArray("GET / HTTP/1.1\r\n\r\n") << 400 << qint64(0) << false << false;
    QTest::newRow("Expect: 100-continue") << withLength("Expect: 100-Continue\r\nContent-Length: 5\r\n") << 0
                                          << qint64(5) << true << true;
    QTest::newRow("Expect without a body") << withLength("Expect: 100-continue\r\n") << 0 << qint64(0) << true
                                           << false;
    QTest::newRow("Expect in HTTP/1.0 ignored")
        << QByteArray("PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n") << 0 << qint64(5) << false
        << false;
    QTest::newRow("Expect something else") << withLength("Expect: 200-ok\r\nContent-Length: 5\r\n") << 417 << qint64(0)
                                           << false << false;
    QTest::newRow("Expect over a body too large") << withLength("Expect: 100-continue\r\nContent-Length: 5000\r\n")
                                                  << 413 << qint64(0) << false << false;
    QTest::newRow("two blanks in the request line") << QByteArray("GET  / HTTP/1.1\r\nHost: x\r\n\r\n") << 400
                                                    << qint64(0) << false << false;
    QTest::newRow("blank in the target") << QByteArray("GET /a b HTTP/1.1\r\nHost: x\r\n\r\n") << 400 << qint64(0)
                                         << false << false;
    QTest::newRow("absolute target") << QByteArray("GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n") << 400 << qint64(0)
                                     << false << false;
    QTest::newRow("control in the target") << QByteArray("GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n") << 400
                                           << qint64(0) << false << false;
    QTest::newRow("HTTP/2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 505 << qint64(0) << false << false;
    QTest::newRow("http/1.1 in lower case") << QByteArray("GET / http/1.1\r\nHost: x\r\n\r\n") << 400 << qint64(0)
                                            << false << false;
    QTest::newRow("empty line first") << QByteArray("\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n") << 400 << qint64(0)
                                      << false << false;
    QTest::newRow("101 fields") << [] {
        QByteArray head = "GET / HTTP/1.1\r\nHost: x\r\n";
        for (int i = 0; i < 100; ++i)
            head += "X-" + QByteArray::number(i) + ": 1\r\n";
        return head + "\r\n";
    }() << 431 << qint64(0) << false << false;
}

void tst_HttpRequestParser::heads()
{
    QFETCH(QByteArray, head);
    QFETCH(int, status);
    QFETCH(qint64, body);
    QFETCH(bool, keepAlive);
    QFETCH(bool, expect);

    const ParsedHead parsed = frame(head);
    if (status == -1) {
        QCOMPARE(parsed.status, 0);
        return;
    }
    QCOMPARE(parsed.ok, status == 0);
    if (!parsed.ok) {
        QCOMPARE(parsed.status, status);
        return;
    }
    QCOMPARE(parsed.bodyLength, body);
    QCOMPARE(parsed.keepAlive, keepAlive);
    QCOMPARE(parsed.expectContinue, expect);
    QCOMPARE(frame(serialised(parsed)).request.headers, parsed.request.headers);
}

// The connection scans what has come so far and resumes where it stopped:
// the outcome must not depend on how the bytes were cut into pieces.
void tst_HttpRequestParser::theEndIsFoundWhateverThePieces()
{
    for (const QByteArray &head : corpus()) {
        const HeadScan whole = bridge::scanRequestHead(head);
        for (qsizetype cut = 0; cut <= head.size(); ++cut) {
            const HeadScan first = bridge::scanRequestHead(QByteArrayView(head).first(cut));
            const HeadScan resumed = first.outcome == HeadScan::Incomplete
                ? bridge::scanRequestHead(head, first.scanned)
                : first;
            QCOMPARE(resumed.outcome, whole.outcome);
            QCOMPARE(resumed.length, whole.length);
        }
    }
}

void tst_HttpRequestParser::mutatedHeadsKeepThePromises()
{
    const QList<QByteArray> seeds = corpus();
    QVERIFY2(seeds.size() >= 10, "the corpus was not found");
    std::mt19937 random(16);
    const QByteArray interesting("\r\n\t :\0,-+0123456789Hh", 21);
    const auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(random)); };
    const auto someByte = [&] {
        return pick(2) ? interesting[pick(int(interesting.size()))] : char(pick(256));
    };
    HttpLimits limits;
    int accepted = 0;
    int refused = 0;
    constexpr int kRuns = 12000;
    for (int run = 0; run < kRuns; ++run) {
        QByteArray bytes = seeds[pick(int(seeds.size()))];
        for (int edits = 1 + pick(4); edits > 0 && !bytes.isEmpty(); --edits) {
            const int at = pick(int(bytes.size()));
            switch (pick(4)) {
            case 0: bytes[at] = someByte(); break;
            case 1: bytes.insert(at, someByte()); break;
            case 2: bytes.remove(at, 1 + pick(4)); break;
            default: {
                const QByteArray &other = seeds[pick(int(seeds.size()))];
                bytes = bytes.left(at) + other.mid(pick(int(other.size())));
            }
            }
        }
        // Whatever the bytes, the parser itself answers too.
        const ParsedHead direct = bridge::parseRequestHead(bytes, limits);
        QVERIFY(direct.ok || (direct.status >= 400 && direct.status < 600 && !direct.error.isEmpty()));
        const ParsedHead parsed = frame(bytes, limits);
        if (!parsed.ok) {
            refused += parsed.status != 0;
            continue;
        }
        ++accepted;
        const QByteArray what = bytes.toPercentEncoding();
        QVERIFY2(parsed.bodyLength >= 0 && parsed.bodyLength <= limits.maxBodyBytes, what.constData());
        QVERIFY2(parsed.request.path.startsWith('/'), what.constData());
        int hosts = 0;
        for (const auto &[name, value] : parsed.request.headers) {
            QVERIFY2(name != "transfer-encoding", what.constData());
            QVERIFY2(name == name.toLower(), what.constData());
            hosts += name == "host";
            for (const char c : value)
                QVERIFY2(c == '\t' || static_cast<unsigned char>(c) >= 0x20, what.constData());
            QVERIFY2(value == value.trimmed(), what.constData());
        }
        QVERIFY2(hosts <= 1, what.constData());
        const QByteArray again = serialised(parsed);
        const ParsedHead reparsed = frame(again, limits);
        QVERIFY2(reparsed.ok, (what + " -> " + again.toPercentEncoding()).constData());
        QCOMPARE(reparsed.request.method, parsed.request.method);
        QCOMPARE(reparsed.request.path, parsed.request.path);
        QCOMPARE(reparsed.request.query, parsed.request.query);
        QCOMPARE(reparsed.request.http11, parsed.request.http11);
        QCOMPARE(reparsed.request.headers, parsed.request.headers);
        QCOMPARE(reparsed.bodyLength, parsed.bodyLength);
        QCOMPARE(reparsed.keepAlive, parsed.keepAlive);
        QCOMPARE(reparsed.expectContinue, parsed.expectContinue);
    }
    // The run reaches both sides of the parser.
    QVERIFY2(accepted > 100 && refused > 1000, qPrintable(QStringLiteral("%1 accepted, %2 refused").arg(accepted).arg(refused)));
}

VELTRA_GUILESS_TEST_MAIN(tst_HttpRequestParser)
#include "tst_httprequestparser.moc"
