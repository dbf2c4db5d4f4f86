// The time stamp every tool prints: local time and its offset, whatever zone
// the time is kept in, and a change of TZ seen at the next stamp.

#include "guardedtest.h"
#include "unittext.h"

#include <QDateTime>
#include <QTest>

class TestUnitText : public QObject
{
    Q_OBJECT

private slots:
    void cleanupTestCase();
    void isoTime_data();
    void isoTime();
    void invalidTimeIsEmpty();

private:
    // Read when the object is built, before a row changes TZ. qgetenv() gives an empty array both
    // for an unset variable and for an empty one, so m_hadTz keeps the two apart for
    // cleanupTestCase().
    QByteArray m_tz = qgetenv("TZ");
    bool m_hadTz = qEnvironmentVariableIsSet("TZ");
};

void TestUnitText::cleanupTestCase()
{
    if (m_hadTz)
        qputenv("TZ", m_tz);
    else
        qunsetenv("TZ");
}

void TestUnitText::isoTime_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("expected");

    const auto utc = [](const char *text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs); };
    // POSIX zone rules count the offset westwards, so CET-1 is one hour east of UTC. Summer time
    // runs from the last Sunday of March, at 02:00 by default, to the last Sunday of October at
    // 03:00.
    const QByteArray cet = "CET-1CEST,M3.5.0,M10.5.0/3";
    // Each row's zone differs from the one before: every stamp must see it.
    QTest::newRow("epoch") << QByteArray("UTC0") << utc("1970-01-01T00:00:00.000Z")
                           << "1970-01-01T00:00:00.000+00:00";
    QTest::newRow("east of UTC") << QByteArray("JST-9") << utc("2026-12-31T00:41:39.123Z")
                                 << "2026-12-31T09:41:39.123+09:00";
    QTest::newRow("winter") << cet << utc("2026-01-15T12:00:00.000Z") << "2026-01-15T13:00:00.000+01:00";
    QTest::newRow("half an hour west") << QByteArray("NST3:30NDT,M3.2.0,M11.1.0")
                                       << utc("2026-01-15T12:00:00.007Z") << "2026-01-15T08:30:00.007-03:30";
    QTest::newRow("summer") << cet << utc("2026-07-01T12:00:00.500Z") << "2026-07-01T14:00:00.500+02:00";
    QTest::newRow("before the clocks go forward") << QByteArray("UTC0") << utc("2026-03-29T00:59:59.999Z")
                                                  << "2026-03-29T00:59:59.999+00:00";
    QTest::newRow("the last millisecond of winter time") << cet << utc("2026-03-29T00:59:59.999Z")
                                                         << "2026-03-29T01:59:59.999+01:00";
    // One millisecond after the row above: the clocks reach 02:00 and jump to 03:00, and the
    // offset goes from +01:00 to +02:00.
    QTest::newRow("the first of summer time") << cet << utc("2026-03-29T01:00:00.000Z")
                                              << "2026-03-29T03:00:00.000+02:00";
    QTest::newRow("before the epoch") << QByteArray("UTC0") << utc("1969-12-31T23:59:59.999Z")
                                      << "1969-12-31T23:59:59.999+00:00";
    // 08:00 at five hours west is 13:00 UTC, which is 22:00 at nine hours east: the stamp follows
    // TZ, not the offset kept in the value.
    QTest::newRow("kept with another offset") << QByteArray("JST-9")
                                              << QDateTime(QDate(2026, 6, 1), QTime(8, 0, 0, 250),
                                                           Qt::OffsetFromUTC, -5 * 3600)
                                              << "2026-06-01T22:00:00.250+09:00";
}

void TestUnitText::isoTime()
{
    QFETCH(QByteArray, tz);
    QFETCH(QDateTime, time);
    QFETCH(QString, expected);
    // Text that does not parse gives an invalid time; stopping here shows that the row is at
    // fault.
    QVERIFY(time.isValid());
    // No tzset() is called here, so isoTime() itself has to pick up the new zone.
    qputenv("TZ", tz);
    QCOMPARE(unittext::isoTime(time), expected);
}

// QCOMPARE takes a null and an empty QString as equal, so either passes.
void TestUnitText::invalidTimeIsEmpty() { QCOMPARE(unittext::isoTime(QDateTime()), QString()); }

VELTRA_GUILESS_TEST_MAIN(TestUnitText)
#include "tst_unittext.moc"
