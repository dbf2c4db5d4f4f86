// veltra-cli watch as a process against the in-process simulator: its rows,
// --changes, error rows and recovery, how it ends, and event datagrams.

#include "channelnames.h"
#include "guardedtest.h"
#include "loopbacksocket.h"
#include "loopbackudp.h"
#include "unittext.h"
#include "unitsimulator.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QTest>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// RFC 4180 as a strict reader takes it: a quote inside a field only doubled,
// line ends inside quotes part of the field. Fails on anything else.
bool parseCsv(const QString &text, QList<QStringList> *rows)
{
    QStringList row;
    QString field;
    bool quoted = false;
    bool wasQuoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c != QLatin1Char('"'))
                field += c;
            else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"'))
                field += text[++i];
            else
                quoted = false;
        } else if (c == QLatin1Char('"')) {
            if (!field.isEmpty() || wasQuoted)
                return false;
            quoted = wasQuoted = true;
        } else if (c == QLatin1Char(',') || c == QLatin1Char('\n')) {
            row << field;
            field.clear();
            wasQuoted = false;
            if (c == QLatin1Char('\n')) {
                rows->append(row);
                row.clear();
            }
        } else {
            if (wasQuoted || c == QLatin1Char('\r'))
                return false;
            field += c;
        }
    }
    return !quoted && field.isEmpty() && row.isEmpty();
}

// The watch program, its rows collected as they come.
class Watch
{
public:
    // With a reader, the rows go to that process through a pipe instead.
    Watch(const UnitSimulator &sim, const QStringList &options, int timeoutMs = 2000, QProcess *reader = nullptr)
    {
        if (reader)
            m_process.setStandardOutputProcess(reader);
        m_process.start(QStringLiteral(VELTRA_CLI_PATH),
                        QStringList{QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                    QString::number(sim.port()), QStringLiteral("--timeout"),
                                    QString::number(timeoutMs), QStringLiteral("watch")}
                            + options);
        m_csv = !options.contains(QStringLiteral("jsonl"));
    }
    ~Watch()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Complete rows so far: CSV without the header, or JSON objects as maps.
    QList<QStringList> csvRows()
    {
        take();
        const qsizetype end = m_out.lastIndexOf(QLatin1Char('\n')) + 1;
        QList<QStringList> rows;
        // A cut inside a quoted field is not a complete row yet.
        for (qsizetype at = end; at > 0; at = m_out.lastIndexOf(QLatin1Char('\n'), at - 2) + 1) {
            rows.clear();
            if (parseCsv(m_out.left(at), &rows))
                break;
        }
        if (!rows.isEmpty())
            rows.removeFirst();
        return rows;
    }
    QList<QJsonObject> jsonRows()
    {
        take();
        QList<QJsonObject> rows;
        for (const QString &line : m_out.left(m_out.lastIndexOf(QLatin1Char('\n')) + 1).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
            m_bad |= error.error != QJsonParseError::NoError || !document.isObject();
            rows << document.object();
        }
        return rows;
    }
    qsizetype rowCount() { return m_csv ? csvRows().size() : jsonRows().size(); }
    bool waitForRows(qsizetype n, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return rowCount() >= n; }, ms);
    }
    bool allJsonValid() const { return !m_bad; }
    QString header()
    {
        take();
        return m_out.section(QLatin1Char('\n'), 0, 0);
    }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    // Waits for the end; true when it ended by itself with status 0.
    bool endedCleanly()
    {
        if (!m_process.waitForFinished(5000))
            return false;
        take();
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }
    QString rawOutput()
    {
        take();
        return m_out;
    }

private:
    void take() { m_out += QString::fromUtf8(m_process.readAllStandardOutput()); }

    QProcess m_process;
    QString m_out;
    bool m_csv = true;
    bool m_bad = false;
};

QString onOff(bool on) { return on ? QStringLiteral("ON") : QStringLiteral("OFF"); }

// The unit's 42 channels as the watch names and writes them.
QStringList expectedChannels(const UnitSimulator &sim)
{
    QStringList values;
    for (int n = 1; n <= 16; ++n)
        values << onOff(sim.input(n));
    for (int n = 1; n <= 16; ++n)
        values << QString::number(sim.counter(n));
    for (int n = 1; n <= 8; ++n)
        values << onOff(sim.relay(n));
    for (int n = 1; n <= 2; ++n)
        values << onOff(sim.tr(n));
    return values;
}

QDateTime rowTime(const QString &text)
{
    static const QRegularExpression iso(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    return iso.match(text).hasMatch() ? QDateTime::fromString(text, Qt::ISODateWithMs) : QDateTime();
}

QJsonObject statusJson(const UnitSimulator &sim)
{
    QProcess status;
    status.start(QStringLiteral(VELTRA_CLI_PATH), {QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                                                  QStringLiteral("--port"), QString::number(sim.port()),
                                                  QStringLiteral("status"), QStringLiteral("--json")});
    status.waitForFinished(5000);
    return QJsonDocument::fromJson(status.readAllStandardOutput()).object();
}

} // namespace

class TestWatch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void rowsCarryTheUnitsStates_data();
    void rowsCarryTheUnitsStates();
    void changesWritesExactlyTheRowsThatChanged();
    void failedReadingsAreErrorRowsAndTheWatchRecovers();
    void endsWithStatusZero_data();
    void endsWithStatusZero();
    void eventDatagramIsOneField_data();
    void eventDatagramIsOneField();
    void readingsKeepTheirScheduleUnderAFlood();
    void deadUnitIsNotDialledEverySlot();

private:
    std::unique_ptr<UnitSimulator> m_sim;
};

void TestWatch::init()
{
    m_sim = std::make_unique<UnitSimulator>();
    QVERIFY(m_sim->start());
    m_sim->setInput(3, true);
    m_sim->setCounter(2, -5);
    m_sim->setCounter(16, 2147483647);
    m_sim->setRelay(7, true);
    m_sim->setTr(2, true);
}

void TestWatch::rowsCarryTheUnitsStates_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("csv") << QStringLiteral("csv");
    QTest::newRow("jsonl") << QStringLiteral("jsonl");
}

void TestWatch::rowsCarryTheUnitsStates()
{
    QFETCH(QString, format);
    Watch watch(*m_sim, {QStringLiteral("--interval"), QStringLiteral("20"), QStringLiteral("--count"),
                         QStringLiteral("3"), QStringLiteral("--format"), format});
    QVERIFY(watch.endedCleanly());
    QCOMPARE(watch.errors(), QString());
    QList<QDateTime> times;
    if (format == QLatin1String("csv")) {
        QCOMPARE(watch.header(), QStringLiteral("time,") + testsupport::channelNames().join(QLatin1Char(','))
                                     + QStringLiteral(",error,description,kind,text"));
        const QList<QStringList> rows = watch.csvRows();
        QCOMPARE(rows.size(), 3);
        for (const QStringList &row : rows) {
            QCOMPARE(row.size(), 1 + 42 + 4);
            QCOMPARE(row.mid(1, 42), expectedChannels(*m_sim));
            QCOMPARE(row.mid(43), (QStringList{QString(), QString(), QStringLiteral("reading"), QString()}));
            times << rowTime(row[0]);
        }
    } else {
        // Each line is what status --json prints, plus the time.
        const QJsonObject status = statusJson(*m_sim);
        QCOMPARE(status.size(), 46);
        const QList<QJsonObject> rows = watch.jsonRows();
        QVERIFY(watch.allJsonValid());
        QCOMPARE(rows.size(), 3);
        for (QJsonObject row : rows) {
            times << rowTime(row.take(QLatin1String("time")).toString());
            QCOMPARE(row, status);
        }
        // The members come in channel order, then the other keys.
        const QString first = watch.rawOutput().section(QLatin1Char('\n'), 0, 0);
        QStringList keys;
        static const QRegularExpression key(QStringLiteral("\"(\\w+)\":"));
        for (auto it = key.globalMatch(first); it.hasNext();)
            keys << it.next().captured(1);
        QCOMPARE(keys, testsupport::channelNames() + QStringList({"connection", "host", "port", "identity", "time"}));
    }
    for (qsizetype i = 0; i < times.size(); ++i) {
        QVERIFY(times[i].isValid());
        QVERIFY(i == 0 || times[i] > times[i - 1]);
    }
}

void TestWatch::changesWritesExactlyTheRowsThatChanged()
{
    Watch watch(*m_sim, {QStringLiteral("--interval"), QStringLiteral("20"), QStringLiteral("--changes"),
                         QStringLiteral("--format"), QStringLiteral("jsonl")});
    QVERIFY(watch.waitForRows(1));
    m_sim->setInput(5, true);
    QVERIFY(watch.waitForRows(2));
    QTest::qWait(150); // several readings with nothing new
    QCOMPARE(watch.rowCount(), 2);
    // A pulse between readings: the input reads as before, its counter does not.
    m_sim->pulseInput(2, 1);
    QVERIFY(watch.waitForRows(3));
    QTest::qWait(150);
    watch.signal(SIGINT);
    QVERIFY(watch.endedCleanly());

    const QList<QJsonObject> rows = watch.jsonRows();
    QCOMPARE(rows.size(), 3);
    auto values = [&](int row, const char *name) { return rows[row].value(QLatin1String(name)).toVariant(); };
    QCOMPARE(values(0, "DI5"), QVariant(QStringLiteral("OFF")));
    QCOMPARE(values(1, "DI5"), QVariant(QStringLiteral("ON")));
    QCOMPARE(values(1, "CNT5"), QVariant(1));
    QCOMPARE(values(1, "CNT2"), QVariant(-5));
    QCOMPARE(values(2, "DI2"), QVariant(QStringLiteral("OFF")));
    QCOMPARE(values(2, "CNT2"), QVariant(-4));
    QCOMPARE(values(2, "DI5"), QVariant(QStringLiteral("ON")));
}

void TestWatch::failedReadingsAreErrorRowsAndTheWatchRecovers()
{
    const int timeoutMs = 200;
    Watch watch(*m_sim, {QStringLiteral("--interval"), QStringLiteral("50")}, timeoutMs);
    QVERIFY(watch.waitForRows(1));
    auto lastRow = [&] { return watch.csvRows().constLast(); };
    auto waitForKind = [&](const QString &kind) {
        return QTest::qWaitFor([&] { return lastRow()[45] == kind; }, 5000);
    };

    m_sim->setSilent(true);
    QVERIFY(waitForKind(QStringLiteral("error")));
    QStringList row = lastRow();
    QCOMPARE(row[43], QStringLiteral("30003"));
    QVERIFY(!row[44].isEmpty());
    QCOMPARE(row.mid(1, 42), QStringList(42, QString()));
    m_sim->setSilent(false);
    m_sim->setInput(4, true);
    QVERIFY(waitForKind(QStringLiteral("reading")));
    QCOMPARE(lastRow().mid(1, 42), expectedChannels(*m_sim));

    // A unit that restarts: refused while it is away, read again once back.
    m_sim->stop();
    QVERIFY(waitForKind(QStringLiteral("error")));
    QCOMPARE(lastRow()[43], QStringLiteral("30001"));
    QVERIFY(m_sim->start());
    QVERIFY(waitForKind(QStringLiteral("reading")));
    watch.signal(SIGTERM);
    QVERIFY(watch.endedCleanly());

    // No reading waited for ever: the silent unit's rows are the time-out's
    // (30003, above), and the rows follow one another in time.
    const QList<QStringList> rows = watch.csvRows();
    for (qsizetype i = 1; i < rows.size(); ++i)
        QVERIFY2(rowTime(rows[i - 1][0]) <= rowTime(rows[i][0]), qPrintable(rows[i][0]));
    QCOMPARE(watch.errors(), QString());
}

void TestWatch::endsWithStatusZero_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("ending");
    const QStringList often{QStringLiteral("--interval"), QStringLiteral("10")};
    QTest::newRow("count") << (often + QStringList{QStringLiteral("--count"), QStringLiteral("5")})
                           << QStringLiteral("count");
    QTest::newRow("SIGINT") << often << QStringLiteral("SIGINT");
    QTest::newRow("SIGTERM") << often << QStringLiteral("SIGTERM");
    QTest::newRow("closed pipe") << often << QStringLiteral("pipe");
    // Nothing changes, so nothing is written: the closed pipe is seen anyway.
    QTest::newRow("closed pipe, no row due") << (often + QStringList{QStringLiteral("--changes")})
                                             << QStringLiteral("pipe");
}

void TestWatch::endsWithStatusZero()
{
    QFETCH(QStringList, options);
    QFETCH(QString, ending);
    if (ending == QLatin1String("pipe")) {
        // watch | head -n 2: head takes the header and one row and goes.
        QProcess head;
        Watch watch(*m_sim, options, 2000, &head);
        head.start(QStringLiteral("head"), {QStringLiteral("-n"), QStringLiteral("2")});
        QVERIFY(head.waitForFinished(30000));
        QCOMPARE(head.readAllStandardOutput().count('\n'), 2);
        QVERIFY(watch.endedCleanly());
        QCOMPARE(watch.errors(), QString());
        return;
    }
    Watch watch(*m_sim, options);
    QVERIFY(watch.waitForRows(1));
    if (ending == QLatin1String("SIGINT"))
        watch.signal(SIGINT);
    else if (ending == QLatin1String("SIGTERM"))
        watch.signal(SIGTERM);
    QVERIFY(watch.endedCleanly());
    if (ending == QLatin1String("count"))
        QCOMPARE(watch.rowCount(), 5);
    QCOMPARE(watch.errors(), QString());
}

void TestWatch::eventDatagramIsOneField_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("csv") << QStringLiteral("csv");
    QTest::newRow("jsonl") << QStringLiteral("jsonl");
}

void TestWatch::eventDatagramIsOneField()
{
    QFETCH(QString, format);
    const bool csv = format == QLatin1String("csv");
    const quint16 port = testsupport::freeUdpPort();
    Watch watch(*m_sim, {QStringLiteral("--interval"), QStringLiteral("30"), QStringLiteral("--format"), format,
                         QStringLiteral("--events-port"), QString::number(port)});
    QVERIFY(watch.waitForRows(1)); // bound before the first reading

    // What a hostile sender may put in a datagram, and the field a CSV
    // reader gets: the monitor's decoding, then one escape rule, then a
    // guard so that a spreadsheet does not run a formula.
    const QList<std::pair<QByteArray, QString>> datagrams = {
        {QByteArray("a\0b\"c\",d\ne\r\nf\xff\xfe g\x1b[2J\x7f\\", 23),
         QStringLiteral("a\\x00b\"c\",d\\x0Ae\\x0D\\x0Af\uFFFD\uFFFD g\\x1B[2J\\x7F\\x5C")},
        {QByteArray("=HYPERLINK(\"http://x\",\"y\")"), QStringLiteral("'=HYPERLINK(\"http://x\",\"y\")")},
        {QByteArray("-1+2"), QStringLiteral("'-1+2")},
        {QStringLiteral("csi\u009B2J rlo\u202Eevil\u2066").toUtf8(), QStringLiteral("csi\\x9B2J rlo\\u202Eevil\\u2066")},
    };
    for (const auto &[bytes, field] : datagrams)
        testsupport::sendDatagram(port, bytes);
    m_sim->setEventTarget(QStringLiteral("127.0.0.1"), port);
    m_sim->setInput(9, true);
    const qsizetype before = watch.rowCount();
    QVERIFY(watch.waitForRows(before + qsizetype(datagrams.size()) + 2));
    watch.signal(SIGTERM);
    QVERIFY(watch.endedCleanly());

    QStringList texts;
    QList<QDateTime> times;
    if (csv) {
        for (const QStringList &row : watch.csvRows()) {
            QCOMPARE(row.size(), 47);
            times << rowTime(row[0]);
            if (row[45] == QLatin1String("event"))
                texts << row[46];
        }
    } else {
        for (const QJsonObject &row : watch.jsonRows()) {
            times << rowTime(row.value(QLatin1String("time")).toString());
            if (row.value(QLatin1String("kind")) == QLatin1String("event"))
                texts << row.value(QLatin1String("text")).toString();
        }
        QVERIFY(watch.allJsonValid());
        // The JSON is valid and yet carries no control character raw.
        for (const QChar c : watch.rawOutput())
            QVERIFY2(!unittext::needsEscape(c.unicode()) || c == QLatin1Char('\n') || c == QLatin1Char('\\'),
                     qPrintable(QString::number(c.unicode(), 16)));
    }
    QCOMPARE(texts.size(), datagrams.size() + 1);
    for (qsizetype i = 0; i < datagrams.size(); ++i)
        QCOMPARE(texts[i], csv ? datagrams[i].second : QString::fromUtf8(datagrams[i].first));
    QCOMPARE(texts.last(), QStringLiteral("DI09 ON CNT=1"));
    for (qsizetype i = 1; i < times.size(); ++i)
        QVERIFY2(times[i - 1] <= times[i], qPrintable(times[i].toString(Qt::ISODateWithMs)));
}

void TestWatch::readingsKeepTheirScheduleUnderAFlood()
{
    const quint16 port = testsupport::freeUdpPort();
    Watch watch(*m_sim, {QStringLiteral("--interval"), QStringLiteral("100"), QStringLiteral("--format"),
                         QStringLiteral("jsonl"), QStringLiteral("--events-port"), QString::number(port)});
    QVERIFY(watch.waitForRows(1));
    // Datagrams as fast as one thread sends them, for as long as it takes
    // the watch to write ten more readings.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in to = testsupport::loopbackAddress(port);
        while (!stop)
            ::sendto(fd, "DI01 ON CNT=1", 13, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        ::close(fd);
    });
    const auto readings = [&] {
        qsizetype n = 0;
        for (const QJsonObject &row : watch.jsonRows())
            n += row.contains(QLatin1String("DI1")) ? 1 : 0;
        return n;
    };
    const qsizetype before = readings();
    const bool kept = QTest::qWaitFor([&] { return readings() >= before + 10; }, 60000);
    stop = true;
    flood.join();
    QVERIFY(kept);
    watch.signal(SIGTERM);
    QVERIFY(watch.endedCleanly());

    // The readings went on through the flood (above; how close to their
    // slots is BM_WatchSchedule's, without a flood), in order; what was left
    // out is counted in rows of kind dropped.
    QList<QDateTime> times;
    qint64 dropped = 0;
    qsizetype events = 0;
    for (const QJsonObject &row : watch.jsonRows()) {
        if (row.contains(QLatin1String("DI1")))
            times << rowTime(row.value(QLatin1String("time")).toString());
        else if (row.value(QLatin1String("kind")) == QLatin1String("dropped"))
            dropped += row.value(QLatin1String("count")).toInteger();
        else
            events += row.value(QLatin1String("kind")) == QLatin1String("event") ? 1 : 0;
    }
    for (qsizetype i = 1; i < times.size(); ++i)
        QVERIFY2(times[i - 1] <= times[i], qPrintable(times[i].toString(Qt::ISODateWithMs)));
    QVERIFY(events > 0);
    QVERIFY2(dropped > 0, "a flood without a dropped row");
    QVERIFY(watch.allJsonValid());
}

void TestWatch::deadUnitIsNotDialledEverySlot()
{
    // A port bound and never listened on refuses every connection, and no
    // other test's server can be given it meanwhile (as a freed one could).
    quint16 deadPort = 0;
    const int holder = testsupport::boundLoopbackSocket(SOCK_STREAM, deadPort);
    const auto release = qScopeGuard([holder] { ::close(holder); });
    QProcess watch;
    watch.start(QStringLiteral(VELTRA_CLI_PATH),
                {QStringLiteral("--trace"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                 QString::number(deadPort), QStringLiteral("watch"), QStringLiteral("--interval"), QStringLiteral("20"),
                 QStringLiteral("--count"), QStringLiteral("40")});
    QVERIFY(watch.waitForFinished(10000));
    QCOMPARE(watch.exitCode(), 0);
    const QStringList rows = QString::fromUtf8(watch.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 1 + 40);
    QCOMPARE(rows.filter(QStringLiteral(",30001,")).size(), 40);
    // One real attempt, then the background's few over 0.8 s, not 40.
    const QStringList trace = QString::fromUtf8(watch.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const qsizetype attempts = trace.filter(QRegularExpression(QStringLiteral(" (RE)?CONNECT "))).size();
    QVERIFY2(attempts >= 1 && attempts <= 6, qPrintable(trace.join(QLatin1Char('\n'))));
}

VELTRA_GUILESS_TEST_MAIN(TestWatch)
#include "tst_watch.moc"
