/*
 * Tests how the about box reads one registry value into a text. Each row describes a key and
 * value, which are placed in an in-memory registry before a single GetKeyValue call. The test then
 * compares the result and the text, and uses the registry's records to check how the key was asked
 * for, what buffer was offered and that everything opened was closed again.
 */
#include "fakelauncher.h"
#include "frmabout.h"
#include "guardedtest.h"
#include "memoryregistry.h"

#include <QtTest>

namespace {
const QByteArray kKey = "SOFTWARE\\Microsoft\\Shared Tools\\MSINFO";
const QByteArray kValue = "PATH";
// A type that GetKeyValue does not convert, used for the row that must leave KeyVal alone.
constexpr quint32 kRegBinary = 3;
} // namespace

class tst_GetKeyValue : public QObject
{
    Q_OBJECT
private slots:
    void readsValue_data();
    void readsValue();
};

void tst_GetKeyValue::readsValue_data()
{
    QTest::addColumn<bool>("keyExists");
    QTest::addColumn<bool>("valueExists");
    QTest::addColumn<quint32>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("keyVal"); // KeyVal held "old" before the call

    const QString path = QStringLiteral("C:\\Program Files\\MSINFO32.EXE");
    const QByteArray pathBytes = path.toLatin1();
    using namespace about;

    QTest::newRow("REG_SZ ending in NUL")
        << true << true << kRegSz << (pathBytes + '\0') << true << path;
    QTest::newRow("REG_SZ without NUL is taken whole")
        << true << true << kRegSz << pathBytes << true << path;
    // The explicit length 5 keeps both NULs, as a plain literal would end at the first. One is
    // removed and the other stays in the text.
    QTest::newRow("REG_SZ loses one NUL only")
        << true << true << kRegSz << QByteArray("abc\0\0", 5) << true << QString(QStringLiteral("abc") + QChar(0));
    // The bytes are made with toUtf8, so this row expects a system code page of UTF-8.
    QTest::newRow("REG_SZ in the system code page")
        << true << true << kRegSz << (QStringLiteral("ｼｽﾃﾑ情報").toUtf8() + '\0') << true
        << QStringLiteral("ｼｽﾃﾑ情報");
    QTest::newRow("REG_SZ of 1024 bytes fits")
        << true << true << kRegSz << QByteArray(1024, 'x') << true << QString(1024, u'x');
    QTest::newRow("REG_SZ of 1024 bytes with its NUL")
        << true << true << kRegSz << (QByteArray(1023, 'x') + '\0') << true << QString(1023, u'x');
    // 1024 characters and a NUL make 1025 bytes, one more than the buffer holds. The call fails
    // and KeyVal is emptied, although the text alone would fit.
    QTest::newRow("REG_SZ of 1025 bytes counts as missing")
        << true << true << kRegSz << (QByteArray(1024, 'x') + '\0') << false << QString();
    // The lowest byte comes first: 04 03 02 01 is 0x01020304, in decimal 16909060.
    QTest::newRow("REG_DWORD of 4 bytes")
        << true << true << kRegDword << QByteArray("\x04\x03\x02\x01", 4) << true
        << QStringLiteral("16909060");
    QTest::newRow("REG_DWORD whose zero top byte was dropped")
        << true << true << kRegDword << QByteArray("\x05\x01\x00\x00", 4) << true
        << QStringLiteral("261");
    // Three bytes are read in the same order: 03 02 01 is 0x010203, or 66051.
    QTest::newRow("REG_DWORD stored in 3 bytes")
        << true << true << kRegDword << QByteArray("\x03\x02\x01", 3) << true
        << QStringLiteral("66051");
    QTest::newRow("REG_DWORD zero")
        << true << true << kRegDword << QByteArray(4, '\0') << true << QStringLiteral("0");
    QTest::newRow("REG_DWORD largest is unsigned")
        << true << true << kRegDword << QByteArray(4, '\xff') << true << QStringLiteral("4294967295");
    // The call succeeds but KeyVal keeps "old", whereas the failing rows empty it.
    QTest::newRow("another type leaves KeyVal")
        << true << true << kRegBinary << QByteArray("\x01\x02", 2) << true << QStringLiteral("old");
    QTest::newRow("empty REG_SZ")
        << true << true << kRegSz << QByteArray() << true << QString();
    // No bytes give the empty text, not "0".
    QTest::newRow("empty REG_DWORD")
        << true << true << kRegDword << QByteArray() << true << QString();
    QTest::newRow("missing key")
        << false << false << kRegSz << QByteArray() << false << QString();
    QTest::newRow("missing value")
        << true << false << kRegSz << QByteArray() << false << QString();
}

void tst_GetKeyValue::readsValue()
{
    QFETCH(bool, keyExists);
    QFETCH(bool, valueExists);
    QFETCH(quint32, type);
    QFETCH(QByteArray, data);
    QFETCH(bool, result);
    QFETCH(QString, keyVal);

    MemoryRegistry registry;
    if (keyExists)
        registry.addKey(kKey);
    if (valueExists)
        registry.setValue(kKey, kValue, type, data);
    // Present in every row, even those without the key, so a lookup that strayed into a subkey
    // would return "decoy".
    registry.setValue(kKey + "\\Other", kValue, about::kRegSz, "decoy");
    FakeLauncher launcher;
    frmAbout box(registry, launcher, [](const QString &) { return false; });

    QString KeyVal = QStringLiteral("old");
    QCOMPARE(box.GetKeyValue(about::kHKeyLocalMachine, QString::fromLatin1(kKey),
                             QString::fromLatin1(kValue), KeyVal),
             result);
    QCOMPARE(KeyVal, keyVal);

    QCOMPARE(registry.askedKeys, QList<QByteArray>{kKey});
    QCOMPARE(registry.accessMasks, QList<quint32>{0x2003F});
    QCOMPARE(registry.openOptions, QList<quint32>{0});
    QCOMPARE(registry.opened, keyExists ? 1 : 0);
    // Holds for failing rows too: a missing value or one too long must not leave the key open.
    QCOMPARE(registry.closed, registry.opened);
    QVERIFY(registry.openHandles.isEmpty());
    QCOMPARE(registry.badCloses, 0);
    if (keyExists) {
        // One entry means one query; a value that does not fit is not asked for again with more
        // room.
        QCOMPARE(registry.offeredSizes, QList<quint32>{1024});
        QVERIFY(registry.offeredZeroedBuffers);
    }
    QVERIFY(launcher.started.isEmpty());
}

VELTRA_TEST_MAIN(tst_GetKeyValue)
#include "tst_getkeyvalue.moc"
