#include "guardedtest.h"
#include "windowfixture.h"

#include "formtimer.h"

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QPoint>

using namespace windowtest;
using runtime::MousePointer;
using runtime::Pointer;

// The status refresh from the status button: the 46 calls, the 42 texts, the
// two status-line formats and the error path.
class tst_FrmMainRefresh : public QObject
{
    Q_OBJECT

private slots:
    void completeRefresh();
    void connectionLine_data();
    void connectionLine();
    void answerConversion_data();
    void answerConversion();
    void failureKeepsIndicatorsNotReached_data();
    void failureKeepsIndicatorsNotReached();
    void keyboardFocusStaysOnStatusButton();
};

void tst_FrmMainRefresh::completeRefresh()
{
    Window w;
    w.load();
    QStringList expectedTexts;
    for (int n = 1; n <= 16; ++n) {
        w.veltra->answers[QStringLiteral("GetDi(%1)").arg(n)] = n % 3 == 0 ? 1 : 0;
        expectedTexts << (n % 3 == 0 ? "ON" : "OFF");
    }
    const QList<qint32> counters{0, -5, 2147483647, 42, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 999999999};
    for (int n = 1; n <= 16; ++n) {
        w.veltra->answers[QStringLiteral("GetDiCnt(%1)").arg(n)] = counters[n - 1];
        expectedTexts << QString::number(counters[n - 1]);
    }
    for (int n = 1; n <= 8; ++n) {
        w.veltra->answers[QStringLiteral("GetDo(%1)").arg(n)] = n == 2 ? 1 : 0;
        expectedTexts << (n == 2 ? "ON" : "OFF");
    }
    w.veltra->answers[QStringLiteral("GetDo2(1)")] = 0;
    w.veltra->answers[QStringLiteral("GetDo2(2)")] = 1;
    expectedTexts << "OFF" << "ON";
    w.veltra->answers[QStringLiteral("InfoText1")] = QStringLiteral("VELTRA-16");
    w.veltra->answers[QStringLiteral("InfoText2")] = QStringLiteral("1.02");
    w.veltra->answers[QStringLiteral("InfoText3")] = QStringLiteral("127.0.0.1");

    // What the window shows when the calls arrive: busy, button disabled, and
    // the connection line already written before the first indicator.
    QStringList seen;
    QPushButton *cmdGet = w.button("cmdGet");
    w.veltra->observe = [&](const QString &call) {
        seen << QStringLiteral("%1 busy=%2 enabled=%3 status=%4 first=%5")
                    .arg(call)
                    .arg(MousePointer::current() == Pointer::Busy)
                    .arg(cmdGet->isEnabled())
                    .arg(w.statusLine(), w.label("lblDiVal", 0)->text());
    };
    cmdGet->click();

    QStringList expectedCalls{"GetStatus", "InfoText1", "InfoText2", "InfoText3"};
    for (int n = 1; n <= 16; ++n)
        expectedCalls << QStringLiteral("GetDi(%1)").arg(n);
    for (int n = 1; n <= 16; ++n)
        expectedCalls << QStringLiteral("GetDiCnt(%1)").arg(n);
    for (int n = 1; n <= 8; ++n)
        expectedCalls << QStringLiteral("GetDo(%1)").arg(n);
    expectedCalls << "GetDo2(1)" << "GetDo2(2)";
    QCOMPARE(w.veltra->calls, expectedCalls);
    QCOMPARE(indicatorTexts(w), expectedTexts);

    const QString line = QStringLiteral("CONNECT VELTRA   VELTRA-16  1.02  127.0.0.1");
    QCOMPARE(w.statusLine(), line);
    QCOMPARE(seen.value(0), QStringLiteral("GetStatus busy=1 enabled=0 status= first="));
    QCOMPARE(seen.value(1), QStringLiteral("GetDi(1) busy=1 enabled=0 status=%1 first=").arg(line));
    QCOMPARE(seen.value(2), QStringLiteral("GetDi(2) busy=1 enabled=0 status=%1 first=OFF").arg(line));
    QCOMPARE(MousePointer::current(), Pointer::Default);
    QVERIFY(cmdGet->isEnabled());

    // Nothing is cached: the next refresh asks every channel again.
    w.veltra->calls.clear();
    w.veltra->observe = {};
    cmdGet->click();
    QCOMPARE(w.veltra->calls, expectedCalls);
}

void tst_FrmMainRefresh::connectionLine_data()
{
    QTest::addColumn<QVariant>("info1");
    QTest::addColumn<QVariant>("info2");
    QTest::addColumn<QVariant>("info3");
    QTest::addColumn<QString>("line");

    QTest::newRow("all empty, 21 characters") << QVariant(QString()) << QVariant(QString()) << QVariant(QString())
                                              << QStringLiteral("CONNECT VELTRA       ");
    QTest::newRow("empty variants read as empty text") << QVariant() << QVariant() << QVariant()
                                                       << QStringLiteral("CONNECT VELTRA       ");
    QTest::newRow("numbers as text") << QVariant(16) << QVariant(-3) << QVariant(QStringLiteral("x"))
                                     << QStringLiteral("CONNECT VELTRA   16  -3  x");
    QTest::newRow("markup shows as typed") << QVariant(QStringLiteral("<b>bold</b>")) << QVariant(QStringLiteral("&amp;"))
                                           << QVariant(QStringLiteral("<br>"))
                                           << QStringLiteral("CONNECT VELTRA   <b>bold</b>  &amp;  <br>");
    // Outside text cannot disguise itself: an override or a right-to-left
    // text is isolated, so that what follows it reads in its own order; a
    // control shows as its picture; Japanese stays as it is.
    QTest::newRow("override isolated") << QVariant(QStringLiteral("live")) << QVariant(2)
                                       << QVariant(QStringLiteral("u\u202Eevil"))
                                       << QStringLiteral("CONNECT VELTRA   live  2  \u2068u\u202Eevil\u2069");
    QTest::newRow("override before the port") << QVariant(QStringLiteral("\u202Eevil")) << QVariant(20000)
                                              << QVariant(QStringLiteral("x"))
                                              << QStringLiteral("CONNECT VELTRA   \u2068\u202Eevil\u2069  20000  x");
    QTest::newRow("stray pop cannot end the isolate")
        << QVariant(QStringLiteral("a\u2069\u202Eb")) << QVariant(1) << QVariant(QStringLiteral("\u2067c"))
        << QStringLiteral("CONNECT VELTRA   \u2068a\u202Eb\u2069  1  \u2068\u2067c\u2069\u2069");
    QTest::newRow("right-to-left letters isolated")
        << QVariant(QStringLiteral("\u05E9\u05DC\u05D5\u05DD")) << QVariant(1) << QVariant(QStringLiteral("x"))
        << QStringLiteral("CONNECT VELTRA   \u2068\u05E9\u05DC\u05D5\u05DD\u2069  1  x");
    QTest::newRow("line break and NUL as pictures")
        << QVariant(QStringLiteral("a\nb")) << QVariant(QString(QChar(0)) + QStringLiteral("c\r\x1B"))
        << QVariant(QStringLiteral("\x7F\u0085\u009B\u2028"))
        << QStringLiteral("CONNECT VELTRA   a\u240Ab  \u2400c\u240D\u241B  \u2421\u2424\uFFFD\u2424");
    QTest::newRow("Japanese as it is") << QVariant(QStringLiteral("ユニット"))
                                       << QVariant(QStringLiteral("ｷｬﾝｾﾙ")) << QVariant(QStringLiteral("VX-1610 Ｖ１"))
                                       << QStringLiteral("CONNECT VELTRA   ユニット  ｷｬﾝｾﾙ  VX-1610 Ｖ１");
}

void tst_FrmMainRefresh::connectionLine()
{
    QFETCH(QVariant, info1);
    QFETCH(QVariant, info2);
    QFETCH(QVariant, info3);
    QFETCH(QString, line);

    Window w;
    w.load();
    w.veltra->answers[QStringLiteral("InfoText1")] = info1;
    w.veltra->answers[QStringLiteral("InfoText2")] = info2;
    w.veltra->answers[QStringLiteral("InfoText3")] = info3;
    w.button("cmdGet")->click();
    QCOMPARE(w.statusLine(), line);
    QLabel *panel = w.find<QLabel>(QStringLiteral("sbrMain.Panels(1)"));
    QCOMPARE(panel->textFormat(), Qt::PlainText);
    // What assistive technology reads is what is drawn.
    QAccessibleInterface *readOut = QAccessible::queryAccessibleInterface(panel);
    QVERIFY(readOut);
    QCOMPARE(readOut->text(QAccessible::Name), line);
}

void tst_FrmMainRefresh::answerConversion_data()
{
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QString>("onOff");   // lblDiVal(0) for this answer to GetDi(1)
    QTest::addColumn<QString>("counter"); // lblDiCnt(0) for this answer to GetDiCnt(1)
    QTest::addColumn<QString>("error");   // the error line instead, when the answer is refused

    const QString overflow = QStringLiteral("エラー：'オーバーフローしました。' (6)");
    const QString mismatch = QStringLiteral("エラー：'型が一致しません。' (13)");
    QTest::newRow("-1") << QVariant(-1) << "OFF" << "-1" << "";
    QTest::newRow("0") << QVariant(0) << "OFF" << "0" << "";
    QTest::newRow("1") << QVariant(1) << "ON" << "1" << "";
    QTest::newRow("2") << QVariant(2) << "OFF" << "2" << "";
    QTest::newRow("2.5 to even 2") << QVariant(2.5) << "OFF" << "2" << "";
    QTest::newRow("3.5 to even 4") << QVariant(3.5) << "OFF" << "4" << "";
    QTest::newRow("0.5 to even 0") << QVariant(0.5) << "OFF" << "0" << "";
    QTest::newRow("1.5 to even 2") << QVariant(1.5) << "OFF" << "2" << "";
    QTest::newRow("0.6 to 1") << QVariant(0.6) << "ON" << "1" << "";
    QTest::newRow("text 1") << QVariant(QStringLiteral("1")) << "ON" << "1" << "";
    QTest::newRow("empty variant") << QVariant() << "OFF" << "0" << "";
    QTest::newRow("-2147483648") << QVariant(qint64(-2147483648LL)) << "OFF" << "-2147483648" << "";
    QTest::newRow("2147483648.0") << QVariant(2147483648.0) << "" << "" << overflow;
    QTest::newRow("64-bit 2147483648") << QVariant(qint64(2147483648LL)) << "" << "" << overflow;
    QTest::newRow("text abc") << QVariant(QStringLiteral("abc")) << "" << "" << mismatch;
    QTest::newRow("no number at all") << QVariant(QPoint(1, 1)) << "" << "" << mismatch;
}

void tst_FrmMainRefresh::answerConversion()
{
    QFETCH(QVariant, answer);
    QFETCH(QString, onOff);
    QFETCH(QString, counter);
    QFETCH(QString, error);

    Window w;
    w.load();
    setIndicatorTexts(w, QStringLiteral("prev"));

    w.veltra->answers[QStringLiteral("GetDi(1)")] = answer;
    w.button("cmdGet")->click();
    if (error.isEmpty()) {
        QCOMPARE(w.label("lblDiVal", 0)->text(), onOff);
    } else {
        QCOMPARE(w.statusLine(), error);
        QCOMPARE(w.label("lblDiVal", 0)->text(), QStringLiteral("prev"));
        QCOMPARE(w.label("lblDiVal", 1)->text(), QStringLiteral("prev"));
    }

    w.veltra->answers.remove(QStringLiteral("GetDi(1)"));
    w.veltra->answers[QStringLiteral("GetDiCnt(1)")] = answer;
    w.button("cmdGet")->click();
    if (error.isEmpty()) {
        QCOMPARE(w.label("lblDiCnt", 0)->text(), counter);
        QVERIFY(w.statusLine().startsWith(QStringLiteral("CONNECT VELTRA")));
    } else {
        QCOMPARE(w.statusLine(), error);
        QCOMPARE(w.label("lblDiCnt", 0)->text(), QStringLiteral("prev"));
        QCOMPARE(w.label("lblDiVal", 15)->text(), QStringLiteral("OFF"));
    }
}

void tst_FrmMainRefresh::failureKeepsIndicatorsNotReached_data()
{
    QTest::addColumn<QString>("failingCall");
    QTest::addColumn<qint32>("number");
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("written");  // indicators rewritten before the failure
    QTest::addColumn<QString>("line");

    QTest::newRow("GetStatus") << "GetStatus" << 10061 << "接続できません。" << 0
                               << "エラー：'接続できません。' (10061)";
    QTest::newRow("an info text") << "InfoText2" << 5 << "" << 0 << "エラー：'' (5)";
    QTest::newRow("fifth counter") << "GetDiCnt(5)" << -2147467259 << "<i>timeout</i>" << 20
                                   << "エラー：'<i>timeout</i>' (-2147467259)";
    QTest::newRow("first TR output") << "GetDo2(1)" << 6 << "x" << 40 << "エラー：'x' (6)";
    QTest::newRow("override and line break in the description")
        << "GetStatus" << 30005 << "\u202Ebad\nline" << 0 << "エラー：'\u2068\u202Ebad\u240Aline\u2069' (30005)";
}

void tst_FrmMainRefresh::failureKeepsIndicatorsNotReached()
{
    QFETCH(QString, failingCall);
    QFETCH(qint32, number);
    QFETCH(QString, description);
    QFETCH(int, written);
    QFETCH(QString, line);

    Window w;
    w.load();
    setIndicatorTexts(w, QStringLiteral("prev"));
    w.find<QLabel>(QStringLiteral("sbrMain.Panels(1)"))->setText(QStringLiteral("earlier line"));
    w.veltra->defaultAnswer = 1;
    w.veltra->failAt(failingCall, number, description);
    // However often busy was shown before, the refresh ends at the default.
    MousePointer::set(Pointer::Busy);

    w.button("cmdGet")->click();

    QCOMPARE(w.veltra->calls.last(), failingCall);
    QCOMPARE(w.statusLine(), line);
    const QStringList texts = indicatorTexts(w);
    for (int i = 0; i < texts.size(); ++i) {
        const bool isNew = i < written;
        QVERIFY2((texts[i] == QStringLiteral("prev")) != isNew,
                 qPrintable(QStringLiteral("%1: %2").arg(indicatorNames()[i], texts[i])));
    }
    QCOMPARE(MousePointer::current(), Pointer::Default);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    QVERIFY(w.button("cmdGet")->isEnabled());

    // The next press starts a new full refresh.
    w.veltra->clearFailures();
    w.button("cmdGet")->click();
    QCOMPARE(w.statusLine(), QStringLiteral("CONNECT VELTRA   1  1  1"));
    QCOMPARE(indicatorTexts(w).count(QStringLiteral("prev")), 0);
}

void tst_FrmMainRefresh::keyboardFocusStaysOnStatusButton()
{
    // Space on the focused status button twice refreshes twice; it must never
    // reach an output button in between.
    Window w;
    w.load();
    w.window->show();
    QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
    QPushButton *cmdGet = w.button("cmdGet");
    cmdGet->setFocus();
    QTest::keyClick(cmdGet, Qt::Key_Space);
    QVERIFY(cmdGet->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(w.veltra->calls.count(QStringLiteral("GetStatus")), 2);
    QVERIFY(!w.veltra->calls.join(QLatin1Char(' ')).contains(QStringLiteral("SetDo")));
}

VELTRA_TEST_MAIN(tst_FrmMainRefresh)
#include "tst_frmmain_refresh.moc"
