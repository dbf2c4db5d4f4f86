/*
 * Checks how the timer menu entry switches polling on and off, how its interval follows from the
 * seconds setting, and what a tick does when the unit fails, is busy, or a dialog is open. Each
 * test loads a Window over the scripted component and drives it through menu entries and buttons.
 * Ticks are raised by emitting Timer() directly, except in the About box test, which waits for a
 * real one. The observe hook runs on the window's thread while the call waits, which lets a test
 * act in the middle of a refresh.
 */
#include "guardedtest.h"
#include "windowfixture.h"

#include "formtimer.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

using namespace windowtest;
using runtime::MousePointer;
using runtime::Pointer;

// Settings > Timer and the ticks of tmrDateGet.
class tst_FrmMainTimer : public QObject
{
    Q_OBJECT

private slots:
    void clicksToggleTheMarkOnce();
    void intervalFromSeconds_data();
    void intervalFromSeconds();
    void failingTickLeavesPollingOn();
    void realTickWhileAboutBoxIsOpen();
    void tickDueWhileACallIsPendingIsSkipped_data();
    void tickDueWhileACallIsPendingIsSkipped();
};

namespace {
runtime::FormTimer *timerOf(const Window &w)
{
    return w.window->findChild<runtime::FormTimer *>(QStringLiteral("tmrDateGet"));
}
} // namespace

void tst_FrmMainTimer::clicksToggleTheMarkOnce()
{
    Window w;
    w.load();
    QAction *entry = w.action("mnuSetupTimer");
    runtime::FormTimer *timer = timerOf(w);

    entry->trigger();
    QVERIFY(entry->isChecked());
    QVERIFY(timer->enabled());
    QCOMPARE(timer->interval(), 3000);
    // Switching on does not refresh by itself.
    QVERIFY(w.veltra->calls.isEmpty());

    entry->trigger();
    QVERIFY(!entry->isChecked());
    QVERIFY(!timer->enabled());
    // Switching off only disables the timer; the interval stays as it was set.
    QCOMPARE(timer->interval(), 3000);
    QCOMPARE(w.statusLine(), QString());
}

void tst_FrmMainTimer::intervalFromSeconds_data()
{
    QTest::addColumn<qint16>("seconds");
    QTest::addColumn<bool>("on");
    QTest::addColumn<qint32>("milliseconds");
    QTest::addColumn<QString>("status");

    const QString overflow = QStringLiteral("エラー：'オーバーフローしました。' (6)");
    const QString invalid = QStringLiteral("エラー：'プロパティの値が不正です。' (380)");
    QTest::newRow("3") << qint16(3) << true << 3000 << "";
    // The largest whole second that fits: 32 * 1000 = 32000, within the 32767 of a signed 16-bit
    // product, while 33 gives 33000.
    QTest::newRow("32") << qint16(32) << true << 32000 << "";
    QTest::newRow("0 shows on, never ticks") << qint16(0) << true << 0 << "";
    QTest::newRow("33 overflows") << qint16(33) << false << 0 << overflow;
    QTest::newRow("-40 overflows") << qint16(-40) << false << 0 << overflow;
    // -1 * 1000 = -1000 fits in 16 bits, so the multiplication passes and the negative interval is
    // refused with 380. -32 gives -32000, still above -32768, and ends the same way; -40 gives
    // -40000 and overflows first.
    QTest::newRow("-1 is negative") << qint16(-1) << false << 0 << invalid;
    QTest::newRow("-32 is negative") << qint16(-32) << false << 0 << invalid;
}

void tst_FrmMainTimer::intervalFromSeconds()
{
    QFETCH(qint16, seconds);
    QFETCH(bool, on);
    QFETCH(qint32, milliseconds);
    QFETCH(QString, status);

    Window w(freeUdpPort(), seconds);
    w.load();
    QAction *entry = w.action("mnuSetupTimer");
    runtime::FormTimer *timer = timerOf(w);

    entry->trigger();
    QCOMPARE(entry->isChecked(), on);
    QCOMPARE(timer->enabled(), on);
    QCOMPARE(timer->interval(), milliseconds);
    QCOMPARE(w.statusLine(), status);

    // An enabled timer that really ran at 0 ms would have called the unit many times over in this
    // stretch.
    if (seconds == 0) {
        QTest::qWait(300);
        QVERIFY(w.veltra->calls.isEmpty());
    }
    // A refused interval leaves polling off, so the next click tries again.
    if (!on) {
        entry->trigger();
        QVERIFY(!entry->isChecked());
        QCOMPARE(w.statusLine(), status);
    }
}

void tst_FrmMainTimer::failingTickLeavesPollingOn()
{
    Window w;
    w.load();
    w.action("mnuSetupTimer")->trigger();
    runtime::FormTimer *timer = timerOf(w);
    QPushButton *cmdGet = w.button("cmdGet");
    QStringList seen;
    w.veltra->observe = [&](const QString &call) {
        if (call == QStringLiteral("GetStatus"))
            seen << QStringLiteral("busy=%1 enabled=%2").arg(MousePointer::current() == Pointer::Busy).arg(cmdGet->isEnabled());
    };

    w.veltra->failAt(QStringLiteral("GetStatus"), 10060, QStringLiteral("タイムアウト"), true);
    // The emit returns only when the refresh has ended, so its outcome can be compared straight
    // away.
    emit timer->Timer();
    QCOMPARE(w.statusLine(), QStringLiteral("エラー：'タイムアウト' (10060)"));
    QVERIFY(w.action("mnuSetupTimer")->isChecked());
    QVERIFY(timer->enabled());
    QCOMPARE(MousePointer::current(), Pointer::Default);

    emit timer->Timer();
    QCOMPARE(w.statusLine(), QStringLiteral("CONNECT VELTRA   0  0  0"));
    // This is the last of the 42 indicators a refresh writes, so its text shows that the second
    // refresh ran to the end.
    QCOMPARE(w.label("lblDo2Val", 1)->text(), QStringLiteral("OFF"));
    // A tick never touches the status button.
    QCOMPARE(seen, QStringList({"busy=1 enabled=1", "busy=1 enabled=1"}));
    QVERIFY(cmdGet->isEnabled());
}

void tst_FrmMainTimer::tickDueWhileACallIsPendingIsSkipped_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QString>("during");
    QTest::newRow("status button") << QStringLiteral("cmdGet") << QStringLiteral("GetStatus");
    QTest::newRow("output button") << QStringLiteral("cmdDoOn(0)") << QStringLiteral("SetDo");
    QTest::newRow("polling tick") << QStringLiteral("tick") << QStringLiteral("GetStatus");
}

void tst_FrmMainTimer::tickDueWhileACallIsPendingIsSkipped()
{
    QFETCH(QString, handler);
    QFETCH(QString, during);
    Window w;
    w.load();
    w.action("mnuSetupTimer")->trigger();
    runtime::FormTimer *timer = timerOf(w);
    // Two ticks come due while the unit has the call; neither is queued
    // behind it nor run inside it.
    bool due = false;
    w.veltra->observe = [&](const QString &call) {
        if (call == during && !due) {
            // Set before the ticks are raised: a GetStatus started by one of them would come back
            // here and raise two more.
            due = true;
            emit timer->Timer();
            emit timer->Timer();
        }
    };
    if (handler == QLatin1String("tick"))
        emit timer->Timer();
    else
        w.button(handler)->click();
    QVERIFY(due);
    // A tick that had been queued instead of dropped would run here and raise the count.
    QCoreApplication::processEvents();
    // The status button and the polling tick make one GetStatus of their own. The output button
    // makes none, so any count there would come from the extra ticks.
    QCOMPARE(w.veltra->calls.count(QStringLiteral("GetStatus")), during == QLatin1String("GetStatus") ? 1 : 0);
    // Nothing ran inside the pending call to report on the status line.
    const QString line = during == QLatin1String("GetStatus") ? QStringLiteral("CONNECT VELTRA   0  0  0") : QString();
    QCOMPARE(w.statusLine(), line);
    QVERIFY(w.action("mnuSetupTimer")->isChecked());

    // The next tick reads the unit as always.
    emit timer->Timer();
    QCOMPARE(w.veltra->calls.count(QStringLiteral("GetStatus")), during == QLatin1String("GetStatus") ? 2 : 1);
}

void tst_FrmMainTimer::realTickWhileAboutBoxIsOpen()
{
    Window w(freeUdpPort(), 1);
    w.load();
    w.window->show();

    const auto aboutBox = [] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->objectName() == QStringLiteral("frmAbout") && top->isVisible())
                return top;
        return static_cast<QWidget *>(nullptr);
    };
    int refreshes = 0;
    bool aboutWasOpen = false;
    w.veltra->observe = [&](const QString &call) {
        // The counter moves only for GetStatus, because || stops at the first true side.
        if (call != QStringLiteral("GetStatus") || ++refreshes != 1)
            return;
        if (QWidget *box = aboutBox()) {
            aboutWasOpen = true;
            box->findChild<QPushButton *>(QStringLiteral("cmdOK"))->click();
        }
    };
    w.action("mnuSetupTimer")->trigger();
    QCOMPARE(timerOf(w)->interval(), 1000);
    QVERIFY(w.veltra->calls.isEmpty());

    // Polling goes on while the About box is open; the first tick closes it.
    QObject alive;
    // If no tick closes the box, this does after 5 s, so that trigger() below comes back and the
    // test fails instead of hanging. With alive as its context, the shot is dropped once the
    // function has returned.
    QTimer::singleShot(5000, &alive, [&] {
        if (QWidget *box = aboutBox())
            box->close();
    });
    // Comes back only after the box has closed. The first tick's refresh runs inside the box's
    // event loop, so it has finished by then too and the status line is already written.
    w.action("mnuHelpAbout")->trigger();
    QVERIFY(aboutWasOpen);
    QCOMPARE(refreshes, 1);
    QCOMPARE(w.statusLine(), QStringLiteral("CONNECT VELTRA   0  0  0"));
    QVERIFY(w.action("mnuSetupTimer")->isChecked());
}

VELTRA_TEST_MAIN(tst_FrmMainTimer)
#include "tst_frmmain_timer.moc"
