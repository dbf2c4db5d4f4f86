/*
 * Builds the main window around a scripted component, opens it, and compares what a user would see
 * and what the component was asked with fixed expectations. Until Load() runs the form shows its
 * design texts; Load() blanks the indicators, sets three properties on the component and binds the
 * event port given to the Window fixture. The tests then click buttons, trigger menu actions or
 * send real datagrams to that port, and read labels, the status line and the recorded calls.
 * Datagrams arrive through the event loop, so their effect is waited for, while clicks are checked
 * as soon as they return.
 */
#include "guardedtest.h"
#include "windowfixture.h"

#include "fonts.h"
#include "formtimer.h"
#include "programend.h"

#include <QAccessible>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QStatusBar>
#include <QStringDecoder>
#include <QTimer>

using namespace windowtest;

// The window as it opens: layout, load sequence, event receiver and Exit.
class tst_FrmMainLoad : public QObject
{
    Q_OBJECT

private slots:
    void layoutAsDesigned_data();
    void layoutAsDesigned();
    void windowIsFixedWithClientBelowMenu();
    void menusAsDesigned();
    void tabOrderAsDesigned();
    void loadBlanksIndicatorsAndConfiguresComponent();
    void counterBoxesShowTheWidestCounterWhole_data();
    void counterBoxesShowTheWidestCounterWhole();
    void componentRejectingPropertyLeavesWindowWorking();
    void bindFailureLeavesWindowWorking_data();
    void bindFailureLeavesWindowWorking();
    void datagramReplacesEventBox_data();
    void datagramReplacesEventBox();
    void exitEndsProgramWhilePolling();
    void showLoadsAndReturnsOnClose();
};

void tst_FrmMainLoad::layoutAsDesigned_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    // Compared for labels and buttons alone; the rows for the client area and Text1 leave it
    // empty.
    QTest::addColumn<QString>("text");

    // Spot checks of the pitch formulas, pixels = twips / 15.
    QTest::newRow("lblDiVal(0)") << "lblDiVal(0)" << QRect(48, 52, 32, 12) << "OFF";
    // Index 9 is the second box of the second row, with eight boxes to a row: 48 + 44 = 92 across
    // and 52 + 36 = 88 down.
    QTest::newRow("lblDiVal(9)") << "lblDiVal(9)" << QRect(92, 88, 32, 12) << "OFF";
    QTest::newRow("lblDiCnt(15)") << "lblDiCnt(15)" << QRect(500, 184, 64, 20) << "999999999";
    QTest::newRow("lblDoVal(7)") << "lblDoVal(7)" << QRect(356, 256, 32, 12) << "OFF";
    QTest::newRow("cmdDoOn(3)") << "cmdDoOn(3)" << QRect(180, 272, 37, 20) << "ＯＮ";
    QTest::newRow("cmdDoOff(7)") << "cmdDoOff(7)" << QRect(356, 292, 37, 20) << "ＯＦＦ";
    QTest::newRow("lblDo2Val(1)") << "lblDo2Val(1)" << QRect(92, 364, 32, 12) << "OFF";
    QTest::newRow("cmdDo2On(1)") << "cmdDo2On(1)" << QRect(92, 380, 37, 20) << "ＯＮ";
    QTest::newRow("cmdDo2Off(0)") << "cmdDo2Off(0)" << QRect(48, 400, 37, 20) << "ＯＦＦ";
    QTest::newRow("cmdGet") << "cmdGet" << QRect(456, 280, 69, 33) << "状態取得";
    // The client area, below the menu bar, on the screen at 2370, 2475 twips.
    QTest::newRow("client area on the screen") << "frmMain.client" << QRect(158, 165, 588, 433) << "";
    QTest::newRow("Text1") << "Text1" << QRect(192, 352, 385, 65) << "";
}

void tst_FrmMainLoad::layoutAsDesigned()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    Window w; // before load, the design texts still show
    QWidget *control = w.find<QWidget>(name);
    QVERIFY2(control, qPrintable(name));
    // geometry() is relative to the parent, but this row gives a place on the screen, which is
    // settled only once the window is shown. The client is therefore mapped to global coordinates,
    // and the checks below are skipped.
    if (name == QLatin1String("frmMain.client")) {
        w.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        QCOMPARE(QRect(control->mapToGlobal(QPoint(0, 0)), control->size()), geometry);
        return;
    }
    QCOMPARE(control->geometry(), geometry);
    if (auto *label = qobject_cast<QLabel *>(control)) {
        QCOMPARE(label->text(), text);
        // A QLabel left at its default guesses the format and would render text that looks like
        // markup. Plain text keeps such characters visible as they are.
        QCOMPARE(label->textFormat(), Qt::PlainText);
    } else if (auto *button = qobject_cast<QPushButton *>(control)) {
        QCOMPARE(button->text(), text);
    }
}

void tst_FrmMainLoad::windowIsFixedWithClientBelowMenu()
{
    Window w;
    frmMain *window = w.load();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    QCOMPARE(window->objectName(), QStringLiteral("frmMain"));
    QCOMPARE(window->windowTitle(), QStringLiteral("VELTRAサンプル"));
    // Equal minimum and maximum sizes are what stop the user from resizing the window.
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(!(window->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window->windowFlags() & Qt::WindowCloseButtonHint);

    // 588 x 450 below the menu bar, the status bar inside it at the bottom.
    const int menuBottom = window->menuBar()->geometry().bottom() + 1;
    // QRect::bottom() is the last row inside the rectangle, y + height - 1, so the 1 added above
    // gives the first row under the menu bar. Measuring from there keeps the checks free of the
    // menu bar's height, which depends on the style and font.
    QCOMPARE(window->width(), 588);
    QCOMPARE(window->height() - menuBottom, 450);
    QStatusBar *bar = w.find<QStatusBar>(QStringLiteral("sbrMain"));
    // The 450 pixels below the menu bar are the 433 of the client area and the 17 of the status
    // bar under it.
    QCOMPARE(bar->geometry(), QRect(0, menuBottom + 433, 588, 17));
    QLabel *panel = w.find<QLabel>(QStringLiteral("sbrMain.Panels(1)"));
    QCOMPARE(panel->textFormat(), Qt::PlainText);
    QVERIFY(panel->width() >= 560);

    // Group captions in the designed family at 9.75 pt, normal weight.
    QLabel *caption = w.find<QLabel>(QStringLiteral("Label43"));
    QCOMPARE(caption->text(), QStringLiteral("<カウンタ入力>"));
    // QFont::family() returns the family that was asked for, not the one found on the system, so
    // this holds on a machine without that font.
    QCOMPARE(caption->font().family(), QStringLiteral("ＭＳ Ｐゴシック"));
    QCOMPARE(caption->font().pointSizeF(), 9.75);
    QCOMPARE(caption->font().weight(), QFont::Normal);
    QCOMPARE(caption->pos(), QPoint(20, 112));
    // Indexes start at 0 and channels at 1. A one-digit channel is written with a full-width
    // digit, a two-digit one with ordinary digits, so the two captions differ in more than the
    // number.
    QCOMPARE(w.find<QLabel>(QStringLiteral("lblDiValCh(8)"))->text(), QStringLiteral("Ｃｈ．９"));
    QCOMPARE(w.find<QLabel>(QStringLiteral("lblDiValCh(9)"))->text(), QStringLiteral("Ｃｈ．10"));
    // 2560 / 15 is 170.67, which rounds to 171; cutting the fraction off would put the caption one
    // pixel too high.
    QCOMPARE(w.find<QLabel>(QStringLiteral("lblDiCntCh(13)"))->pos(), QPoint(380, qRound(2560 / 15.0)));

    // Indicator colours: grey for ON/OFF, white counter boxes.
    QCOMPARE(w.label("lblDiVal", 0)->palette().color(QPalette::Window), QColor(224, 224, 224));
    QCOMPARE(w.label("lblDiCnt", 0)->palette().color(QPalette::Window), QColor(Qt::white));
    QVERIFY(w.label("lblDiCnt", 0)->alignment() & Qt::AlignRight);

    auto *text1 = w.find<QPlainTextEdit>(QStringLiteral("Text1"));
    // The operator may type here; the next datagram replaces what was typed, as
    // datagramReplacesEventBox() checks.
    QVERIFY(!text1->isReadOnly());
    QCOMPARE(text1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(text1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!text1->accessibleName().isEmpty());
}

void tst_FrmMainLoad::menusAsDesigned()
{
    Window w;
    w.load();
    QStringList menus;
    for (QAction *action : w.window->menuBar()->actions())
        menus << action->text();
    QCOMPARE(menus, QStringList({"ファイル(&F)", "設定(&S)", "ヘルプ(&H)"}));

    QStringList shown;
    for (QAction *action : w.find<QMenu>(QStringLiteral("mnuSetup"))->actions()) {
        // Only what the operator can see is listed. mnuSetupRange is not among the expected names,
        // yet the action exists and is looked up by name below.
        if (action->isVisible())
            shown << action->objectName();
    }
    QCOMPARE(shown, QStringList({"mnuSetupEnv", "mnuSetupTimer"}));
    QCOMPARE(w.action("mnuSetupRange")->text(), QStringLiteral("レンジ('&R)"));
    QVERIFY(!w.action("mnuSetupTimer")->isChecked());
    QCOMPARE(w.action("mnuFileEnd")->text(), QStringLiteral("終了(&X)"));
    QCOMPARE(w.action("mnuHelpAbout")->text(), QStringLiteral("バージョン情報(&A)"));
    // No action has a shortcut of its own, so the keyboard reaches the menus through the letters
    // marked with & in their texts.
    for (QAction *action : w.window->findChildren<QAction *>())
        QVERIFY2(action->shortcut().isEmpty(), qPrintable(action->objectName()));
}

void tst_FrmMainLoad::tabOrderAsDesigned()
{
    Window w;
    frmMain *window = w.load();
    window->show();
    window->activateWindow();
    // QApplication::focusWidget() is null while no window of the program is active, so wait before
    // reading it.
    QVERIFY(QTest::qWaitForWindowActive(window));
    QCOMPARE(QApplication::focusWidget(), w.button("cmdGet"));

    QStringList expected{"cmdGet"};
    // The first five channels go ON, OFF channel by channel. The last three go through their ON
    // buttons first and then their OFF buttons, so one loop cannot build the whole list.
    for (int i = 0; i < 5; ++i)
        expected << elementName("cmdDoOn", i) << elementName("cmdDoOff", i);
    // The last step, from Text1 back to cmdGet, needs the text box to pass Tab on: a
    // QPlainTextEdit otherwise inserts a tab character and keeps the focus.
    expected << "cmdDoOn(5)" << "cmdDoOn(6)" << "cmdDoOn(7)" << "cmdDoOff(5)" << "cmdDoOff(6)" << "cmdDoOff(7)"
             << "cmdDo2On(0)" << "cmdDo2Off(0)" << "cmdDo2On(1)" << "cmdDo2Off(1)" << "Text1" << "cmdGet";
    QStringList visited{QApplication::focusWidget()->objectName()};
    // Starts at 1 because the widget that has the focus at the start is already in the list.
    // Comparing the lists at the end shows the whole path when one stop is wrong.
    for (qsizetype i = 1; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, expected);
}

void tst_FrmMainLoad::loadBlanksIndicatorsAndConfiguresComponent()
{
    const quint16 port = freeUdpPort();
    Window w(port);
    // 16 inputs, 8 relays and 2 TR outputs make the 26 ON/OFF labels. With the 16 counters, which
    // show digits before loading, they are the 42 that must be blank below.
    QCOMPARE(indicatorTexts(w).count(QStringLiteral("OFF")), 26);

    w.window->Load();
    // The fixture's own load() is not used here, because these calls, in this order, are what is
    // being checked.
    QCOMPARE(w.veltra->calls, QStringList({"HostIP(192.168.0.200)", "RemotePort(20000)", "TimeOut(5000)"}));
    QCOMPARE(indicatorTexts(w), QStringList(42, QString()));
    QCOMPARE(w.statusLine(), QString());
    QCOMPARE(w.find<QPlainTextEdit>("Text1")->toPlainText(), QString());
    auto *timer = w.window->findChild<runtime::FormTimer *>(QStringLiteral("tmrDateGet"));
    QVERIFY(!timer->enabled());
    QCOMPARE(timer->interval(), 0);

    // The event port is held: nobody else may bind it.
    QUdpSocket other;
    QVERIFY(!other.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress));

    // Loading is once per window.
    w.window->Load();
    // Still the three calls of the first load: a second one must not set the properties again.
    QCOMPARE(w.veltra->calls.size(), 3);
}

void tst_FrmMainLoad::counterBoxesShowTheWidestCounterWhole_data()
{
    QTest::addColumn<bool>("programFont");
    QTest::addColumn<qreal>("pointSize");
    QTest::newRow("the program's font") << true << qreal(9);
    QTest::newRow("a large default font") << false << qreal(16);
}

void tst_FrmMainLoad::counterBoxesShowTheWidestCounterWhole()
{
    // A right-aligned counter too wide for its box would lose its leading
    // digits and read as another number; one that fits keeps the window's
    // font.
    QFETCH(bool, programFont);
    QFETCH(qreal, pointSize);
    const QFont before = QApplication::font();
    // The window takes the application's font when it is polished, which is
    // on a turn of the event loop (one the click below may run): the font
    // stays until the window is gone.
    const auto restoreFont = qScopeGuard([before] { QApplication::setFont(before); });
    if (programFont) {
        runtime::installFontSubstitutions();
        runtime::installDefaultFont();
    } else {
        QFont large = before;
        large.setPointSizeF(pointSize);
        QApplication::setFont(large);
    }
    Window w;
    w.load();
    const QFont windowFont = w.find<QWidget>(QStringLiteral("frmMain.client"))->font();
    // Dealt out in turn, so boxes 2, 6, 10 and 14 get -2147483648, at 11 characters the longest
    // qint32, while their neighbours hold short values. A font changed for one box must not spread
    // to the others.
    const QList<qint32> values{0, 999999999, -2147483648, 7};
    for (int i = 0; i < 16; ++i)
        w.veltra->answers[QStringLiteral("GetDiCnt(%1)").arg(i + 1)] = values[i % values.size()];
    w.button("cmdGet")->click();
    for (int i = 0; i < 16; ++i) {
        QLabel *box = w.label(QStringLiteral("lblDiCnt"), i);
        const QString text = QString::number(values[i % values.size()]);
        QCOMPARE(box->text(), text);
        // In a right-aligned QLabel the indent is taken off the right edge, so the text has that
        // much less than the contents rectangle.
        const int room = box->contentsRect().width() - box->indent();
        QVERIFY2(box->fontMetrics().horizontalAdvance(text) <= room,
                 qPrintable(QStringLiteral("%1 in %2").arg(text, box->objectName())));
        // Checked in both directions: a number that fits must keep the window's font, and one that
        // does not must have been given another.
        const bool fitsInWindowFont = QFontMetrics(windowFont).horizontalAdvance(text) <= room;
        QCOMPARE(box->font() == windowFont, fitsInWindowFont);
    }
    // A value that fits again is shown in the window's font again.
    w.veltra->answers.clear();
    w.button("cmdGet")->click();
    for (int i = 0; i < 16; ++i)
        QCOMPARE(w.label(QStringLiteral("lblDiCnt"), i)->font(), windowFont);
}

void tst_FrmMainLoad::componentRejectingPropertyLeavesWindowWorking()
{
    const quint16 port = freeUdpPort();
    Window w(port);
    // Two of the three properties fail, the first and the last, with different numbers, so the
    // status line tells which failure was kept.
    w.veltra->failAt(QStringLiteral("HostIP(192.168.0.200)"), -2147220991, QStringLiteral("<b>bad host</b>"));
    w.veltra->failAt(QStringLiteral("TimeOut(5000)"), 380, QStringLiteral("later"));
    w.window->Load();

    // The first failure stays; the other properties and the receiver still go on.
    QCOMPARE(w.statusLine(), QStringLiteral("エラー：'<b>bad host</b>' (-2147220991)"));
    QCOMPARE(w.veltra->calls,
             QStringList({"HostIP(192.168.0.200)", "RemotePort(20000)", "TimeOut(5000)"}));
    sendDatagram(port, "still listening");
    QTRY_COMPARE(w.find<QPlainTextEdit>("Text1")->toPlainText(), QStringLiteral("still listening"));

    w.veltra->clearFailures();
    // Reading the unit replaces the error line once the component answers again.
    w.button("cmdGet")->click();
    QVERIFY(w.statusLine().startsWith(QStringLiteral("CONNECT VELTRA   ")));
}

void tst_FrmMainLoad::bindFailureLeavesWindowWorking_data()
{
    QTest::addColumn<bool>("portHeld");
    // Wider than a port number on purpose: in 16 bits, 65536 would become 0 and -1 would become
    // 65535, both of which look valid.
    QTest::addColumn<qint32>("port");
    QTest::addColumn<qint32>("number");

    // The 0 is replaced by the port the holder gets when the test runs.
    QTest::newRow("held by another socket") << true << 0 << 10048;
    QTest::newRow("above 65535") << false << 65536 << 380;
    QTest::newRow("negative") << false << -1 << 380;
}

void tst_FrmMainLoad::bindFailureLeavesWindowWorking()
{
    QFETCH(bool, portHeld);
    QFETCH(qint32, port);
    QFETCH(qint32, number);

    // Declared before the window, so it is destroyed after it and the port stays taken for the
    // window's whole life.
    QUdpSocket holder;
    if (portHeld) {
        // Port 0 lets the system choose a free one, and DontShareAddress keeps the window from
        // binding the same port beside it.
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
        port = holder.localPort();
    }
    Window w(port);
    w.window->Load();
    const QString line = w.statusLine();
    QVERIFY2(line.startsWith(QStringLiteral("エラー：'")), qPrintable(line));
    // Only the start of the line and the number are compared; the message between them is printed
    // if the check fails.
    QVERIFY2(line.endsWith(QStringLiteral("' (%1)").arg(number)), qPrintable(line));

    // The window works on without an event receiver.
    w.button("cmdDoOn", 0)->click();
    // The label was blank after loading, so OFF shows that the read-back took place although the
    // receiver is missing. It is the component's answer and not an echo of the ON button.
    QCOMPARE(w.label("lblDoVal", 0)->text(), QStringLiteral("OFF"));
    w.button("cmdGet")->click();
    QVERIFY(w.statusLine().startsWith(QStringLiteral("CONNECT VELTRA   ")));
}

void tst_FrmMainLoad::datagramReplacesEventBox_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    // What the box shows of the second: its text in the system's code page,
    // unless given here.
    QTest::addColumn<QString>("shown");

    QTest::newRow("two in a row") << QByteArray("DI1 ON") << QByteArray("DI2 OFF") << QString();
    // An empty datagram is still an event: it must clear the box rather than leave the previous
    // text.
    QTest::newRow("empty datagram") << QByteArray("previous") << QByteArray() << QString();
    // 65507 is the most a UDP datagram carries over IPv4: 65535 less 20 bytes of IP header and 8
    // of UDP header.
    QTest::newRow("largest datagram") << QByteArray("x") << QByteArray(65507, 'A') << QString();
    // A NUL shows as its picture, so that what is read out is what is drawn.
    QTest::newRow("NUL and invalid bytes") << QByteArray("x") << QByteArray("a\0b\xff\xfe<i>c</i>", 12)
                                           << QStringLiteral("a\u2400b\uFFFD\uFFFD<i>c</i");
    // CR LF becomes one line end. E2 80 AE is U+202E, which reverses the text after it, so that
    // line alone is enclosed in U+2068 and U+2069 and the next reads normally. The literal is
    // split before "evil" because its e would be read as one more hex digit of \xAE.
    QTest::newRow("line ends and tabs stay, each line isolated on its own")
        << QByteArray("x") << QByteArray("DI01\tON\r\n\xE2\x80\xAE" "evil\nJP \xE3\x83\xA6")
        << QStringLiteral("DI01\tON\n\u2068\u202Eevil\u2069\nJP \u30E6");
}

void tst_FrmMainLoad::datagramReplacesEventBox()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QString, shown);

    const quint16 port = freeUdpPort();
    Window w(port);
    w.load();
    auto *text1 = w.find<QPlainTextEdit>("Text1");
    text1->setPlainText(QStringLiteral("typed by the operator"));

    QStringDecoder decode(QStringDecoder::System);
    const QString expectedFirst = decode(first);
    // A null QString means that the row gave no text. The second datagram gets a fresh decoder, so
    // bytes left incomplete by the first cannot run into it.
    const QString expectedSecond = shown.isNull() ? QStringDecoder(QStringDecoder::System).decode(second) : shown;

    sendDatagram(port, first);
    // Wait for the first text before sending the second; otherwise the box might already hold the
    // second, and the first would not be seen.
    QTRY_COMPARE(text1->toPlainText(), expectedFirst);
    sendDatagram(port, second);
    QTRY_COMPARE(text1->toPlainText(), expectedSecond);
    QCOMPARE(w.statusLine(), QString());
    // What assistive technology reads is what is drawn.
    QAccessibleInterface *readOut = QAccessible::queryAccessibleInterface(text1);
    QVERIFY(readOut && readOut->textInterface());
    QCOMPARE(readOut->textInterface()->text(0, readOut->textInterface()->characterCount()), expectedSecond);
}

void tst_FrmMainLoad::exitEndsProgramWhilePolling()
{
    QList<int> ended;
    // The hook receives the exit status in place of the program ending, so the test can go on.
    runtime::setEndHook([&](int status) { ended << status; });
    Window w;
    w.load();
    w.action("mnuSetupTimer")->trigger();
    QVERIFY(w.action("mnuSetupTimer")->isChecked());

    w.action("mnuFileEnd")->trigger();
    // Taken out before the checks: a failing QCOMPARE returns at once and would leave a hook that
    // refers to the local list.
    runtime::setEndHook({});
    QCOMPARE(ended, QList<int>({0}));
    // load() hands over the window with an empty call list, so this shows that neither switching
    // the timer on nor leaving asked the unit for anything.
    QVERIFY(w.veltra->calls.isEmpty());
}

void tst_FrmMainLoad::showLoadsAndReturnsOnClose()
{
    Window w;
    bool shownLoaded = false;
    // Set up before Show(), which does not return until the window is closed; the callback is what
    // closes it.
    whenReady(w.window.get(), [&] { return w.window->isVisible(); }, [&] {
        shownLoaded = w.window->isVisible() && w.label("lblDiVal", 0)->text().isEmpty();
        w.window->close();
    });
    w.window->Show();
    // Starts as false, so this also fails if the callback did not run. A blank label means loaded,
    // since the design text is OFF.
    QVERIFY(shownLoaded);
    QVERIFY(!w.window->isVisible());
    // Three calls and no more: Show() loads the window once.
    QCOMPARE(w.veltra->calls, QStringList({"HostIP(192.168.0.200)", "RemotePort(20000)", "TimeOut(5000)"}));
}

VELTRA_TEST_MAIN(tst_FrmMainLoad)
#include "tst_frmmain_load.moc"
