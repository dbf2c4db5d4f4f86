/*
 * Checks, row by row, how number text and QVariant values turn into integers and text, and which
 * error number a refused value raises. A data function fills a table and the slot of the same name
 * reads one row per run through QFETCH. The conversions signal failure by throwing NumberedError,
 * so a slot calls them inside a try block: the lines after the call check the value, the handler
 * checks the error number. The slots share no state and can run in any order.
 */
#include "guardedtest.h"
#include "numberederror.h"
#include "numbertext.h"
#include "runtimeerrors.h"
#include "variantconversion.h"

#include <QTest>

#include <limits>

// The number reader behind the settings dialog and the conversions of the
// component's answers. "err" columns hold the expected error number, 0 for none.
class tst_NumberText : public QObject
{
    Q_OBJECT

private slots:
    void readText_data();
    void readText();
    void variantToLong_data();
    void variantToLong();
    void variantToText_data();
    void variantToText();
    void decimalText();
};

void tst_NumberText::readText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("numeric");
    QTest::addColumn<int>("int16Err");
    QTest::addColumn<int>("int16");
    QTest::addColumn<int>("int32Err");
    QTest::addColumn<qint64>("int32");

    // A row gives either a value or an error for each width. In an error row the value column is a
    // filler 0, which the slot does not get as far as comparing.
    const int ok = 0, ovf = runtime::kOverflow, tm = runtime::kTypeMismatch;
    QTest::newRow("plain") << "20000" << true << ok << 20000 << ok << qint64(20000);
    // An exact half goes to the even neighbour: 2.5 lies between 2 and 3 and gives 2, while 3.5
    // gives 4. Rounding halves up would turn this row into 3.
    QTest::newRow("2.5 to even 2") << "2.5" << true << ok << 2 << ok << qint64(2);
    QTest::newRow("3.5 to even 4") << "3.5" << true << ok << 4 << ok << qint64(4);
    QTest::newRow("-2.5 to even -2") << "-2.5" << true << ok << -2 << ok << qint64(-2);
    QTest::newRow("-3.5 to even -4") << "-3.5" << true << ok << -4 << ok << qint64(-4);
    QTest::newRow("0.5 to 0") << "0.5" << true << ok << 0 << ok << qint64(0);
    // The even rule holds for an exact half alone. This is just past it, so the nearest integer,
    // 3, wins.
    QTest::newRow("2.5000001 up") << "2.5000001" << true << ok << 3 << ok << qint64(3);
    QTest::newRow("2.4999999 down") << "2.4999999" << true << ok << 2 << ok << qint64(2);
    QTest::newRow("half no digits before") << ".5" << true << ok << 0 << ok << qint64(0);
    QTest::newRow("trailing point") << "7." << true << ok << 7 << ok << qint64(7);
    QTest::newRow("plus sign") << "+12" << true << ok << 12 << ok << qint64(12);
    QTest::newRow("surrounding blanks") << "  42\t" << true << ok << 42 << ok << qint64(42);
    QTest::newRow("leading zeros") << "000000000000000000000001" << true << ok << 1 << ok << qint64(1);
    QTest::newRow("minus zero") << "-0" << true << ok << 0 << ok << qint64(0);
    QTest::newRow("int16 max") << "32767" << true << ok << 32767 << ok << qint64(32767);
    // The range is judged after rounding. 32767.5 goes to the even 32768, one more than 16 bits
    // hold, yet it fits 32 bits, so the two conversions differ here.
    QTest::newRow("int16 max + half rounds out") << "32767.5" << true << ovf << 0 << ok << qint64(32768);
    QTest::newRow("int16 min") << "-32768" << true << ok << -32768 << ok << qint64(-32768);
    QTest::newRow("int16 min - 1") << "-32769" << true << ovf << 0 << ok << qint64(-32769);
    QTest::newRow("port above 65535") << "65536" << true << ovf << 0 << ok << qint64(65536);
    QTest::newRow("int32 max, fraction down") << "2147483647.4" << true << ovf << 0 << ok << qint64(2147483647);
    QTest::newRow("int32 max + half") << "2147483647.5" << true << ovf << 0 << ovf << qint64(0);
    QTest::newRow("int32 min") << "-2147483648" << true << ovf << 0 << ok << qint64(std::numeric_limits<qint32>::min());
    // Too many digits is an overflow, not a type mismatch: the text still reads as a number.
    QTest::newRow("huge") << "123456789012345678901234567890" << true << ovf << 0 << ovf << qint64(0);
    QTest::newRow("empty") << "" << false << tm << 0 << tm << qint64(0);
    QTest::newRow("blanks only") << "   " << false << tm << 0 << tm << qint64(0);
    QTest::newRow("letters") << "abc" << false << tm << 0 << tm << qint64(0);
    QTest::newRow("trailing letters") << "12ab" << false << tm << 0 << tm << qint64(0);
    QTest::newRow("exponent") << "1e3" << false << tm << 0 << tm << qint64(0);
    QTest::newRow("hex") << "0x10" << false << tm << 0 << tm << qint64(0);
    QTest::newRow("sign only") << "-" << false << tm << 0 << tm << qint64(0);
    QTest::newRow("point only") << "." << false << tm << 0 << tm << qint64(0);
    QTest::newRow("two points") << "1.2.3" << false << tm << 0 << tm << qint64(0);
    QTest::newRow("inner blank") << "1 2" << false << tm << 0 << tm << qint64(0);
    QTest::newRow("grouping") << "20,000" << false << tm << 0 << tm << qint64(0);
    // QChar::isDigit is true for these characters too; just the ASCII digits may count.
    QTest::newRow("full-width digits") << QStringLiteral("２０") << false << tm << 0 << tm << qint64(0);
}

void tst_NumberText::readText()
{
    QFETCH(QString, text);
    QFETCH(bool, numeric);
    QFETCH(int, int16Err);
    QFETCH(int, int16);
    QFETCH(int, int32Err);
    QFETCH(qint64, int32);

    QCOMPARE(runtime::isNumeric(text), numeric);

    // The two widths have separate try blocks, so an overflow in 16 bits does not skip the 32-bit
    // check. "65536" needs both.
    try {
        const qint16 v = runtime::toInt16(text);
        // Reached when nothing was thrown. Without this line an error row whose conversion wrongly
        // returned 0 would match the filler and pass.
        QCOMPARE(int16Err, 0);
        QCOMPARE(int(v), int16);
    } catch (const NumberedError &e) {
        QCOMPARE(e.number(), int16Err);
    }
    try {
        const qint32 v = runtime::toInt32(text);
        QCOMPARE(int32Err, 0);
        QCOMPARE(qint64(v), int32);
    } catch (const NumberedError &e) {
        QCOMPARE(e.number(), int32Err);
    }
}

void tst_NumberText::variantToLong_data()
{
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("value");

    const int ovf = runtime::kOverflow, tm = runtime::kTypeMismatch;
    QTest::newRow("-1") << QVariant(-1) << 0 << -1;
    QTest::newRow("1") << QVariant(1) << 0 << 1;
    QTest::newRow("2.5 even") << QVariant(2.5) << 0 << 2;
    QTest::newRow("3.5 even") << QVariant(3.5) << 0 << 4;
    QTest::newRow("0.5 even") << QVariant(0.5) << 0 << 0;
    QTest::newRow("1.5 even") << QVariant(1.5) << 0 << 2;
    QTest::newRow("-1.5 even") << QVariant(-1.5) << 0 << -2;
    QTest::newRow("int32 max as double") << QVariant(2147483647.0) << 0 << 2147483647;
    QTest::newRow("2147483648.0") << QVariant(2147483648.0) << ovf << 0;
    QTest::newRow("qint64 out of range") << QVariant(qint64(-2147483649LL)) << ovf << 0;
    // Narrowing this to a signed 32-bit value would silently give -1294967296, so the range has to
    // be tested on the wider value.
    QTest::newRow("uint out of range") << QVariant(uint(3000000000u)) << ovf << 0;
    // Comparisons with NaN are false, so a test for "below the minimum or above the maximum" does
    // not catch it. The expected error is overflow, not type mismatch.
    QTest::newRow("nan") << QVariant(std::numeric_limits<double>::quiet_NaN()) << ovf << 0;
    QTest::newRow("text 1") << QVariant(QStringLiteral("1")) << 0 << 1;
    QTest::newRow("text abc") << QVariant(QStringLiteral("abc")) << tm << 0;
    QTest::newRow("text too big") << QVariant(QStringLiteral("99999999999")) << ovf << 0;
    // An empty variant counts as 0, unlike blank text, which readText expects to be a type
    // mismatch.
    QTest::newRow("empty variant") << QVariant() << 0 << 0;
    // True becomes -1 here, where QVariant::toInt would give 1.
    QTest::newRow("true") << QVariant(true) << 0 << -1;
    QTest::newRow("list") << QVariant(QVariantList{1}) << tm << 0;
}

void tst_NumberText::variantToLong()
{
    QFETCH(QVariant, answer);
    QFETCH(int, err);
    QFETCH(int, value);
    try {
        const qint32 v = runtime::toLong(answer);
        QCOMPARE(err, 0);
        QCOMPARE(v, value);
    } catch (const NumberedError &e) {
        QCOMPARE(e.number(), err);
        QVERIFY(!e.description().isEmpty());
    }
}

void tst_NumberText::variantToText_data()
{
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("text");

    QTest::newRow("text") << QVariant(QStringLiteral("<b>unit</b>")) << false << "<b>unit</b>";
    QTest::newRow("int") << QVariant(-5) << false << "-5";
    QTest::newRow("double") << QVariant(2.5) << false << "2.5";
    QTest::newRow("empty variant") << QVariant() << false << "";
    QTest::newRow("list") << QVariant(QVariantList{1}) << true << "";
}

void tst_NumberText::variantToText()
{
    QFETCH(QVariant, answer);
    QFETCH(bool, fails);
    QFETCH(QString, text);
    try {
        QCOMPARE(runtime::toText(answer), text);
        // A row marked as failing must have thrown by now; getting here means the value was
        // converted after all.
        QVERIFY(!fails);
    } catch (const NumberedError &e) {
        QVERIFY(fails);
        QCOMPARE(e.number(), runtime::kTypeMismatch);
    }
}

void tst_NumberText::decimalText()
{
    QCOMPARE(runtime::decimalText(20000), QStringLiteral("20000"));
    QCOMPARE(runtime::decimalText(-5), QStringLiteral("-5"));
    // The lowest value has no positive counterpart in 32 bits, so text made by negating first and
    // adding a sign would overflow.
    QCOMPARE(runtime::decimalText(std::numeric_limits<qint32>::min()), QStringLiteral("-2147483648"));
}

VELTRA_APPLESS_TEST_MAIN(tst_NumberText)
#include "tst_numbertext.moc"
