/*
 * Tests the about box as an operator meets it: its texts, layout, keys, ways of closing, and
 * behaviour while other events run. Tests of the modal box go through whileShown, which queues the
 * test's actions before the blocking call and runs them from the box's own event loop. Layout and
 * keyboard tests build the box directly on an in-memory registry and a recording launcher.
 * Messages are caught by a hook set before each test and collected in m_messages, except in the
 * last test, which answers real message boxes.
 */
#include "buildinfo.h"
#include "fakelauncher.h"
#include "feedback.h"
#include "formtimer.h"
#include "frmabout.h"
#include "guardedtest.h"
#include "linecontrol.h"
#include "memoryregistry.h"
#include "modal.h"

#include <QtTest>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

#include <functional>

namespace {

// Null when no modal widget is active or when the active one is something else, such as a message
// box on top of the about box.
frmAbout *openBox()
{
    return qobject_cast<frmAbout *>(QApplication::activeModalWidget());
}

// Runs whileOpen once the box opened by show() is up; a watchdog closes the
// box if whileOpen did not, so that a fault fails the test instead of hanging.
// Returns whether the box was closed by whileOpen.
bool whileShown(const std::function<void()> &show, const std::function<void(frmAbout *)> &whileOpen)
{
    bool watchdogFired = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Hiding a modal dialog ends its event loop, so show() returns. Every visible top-level window
    // is hidden because a message box may be lying over the about box.
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        watchdogFired = true;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                widget->hide();
    });
    watchdog.start(10000);
    // Must be queued before show(), which blocks until the box closes. The zero timer fires in the
    // event loop that show() runs; if no about box is active by then, whileOpen is not called and
    // the caller has to notice that itself.
    QTimer::singleShot(0, [&] {
        if (frmAbout *box = openBox())
            whileOpen(box);
    });
    show();
    return !watchdogFired;
}

// Finds a control by its object name at any depth below the box. The result is null if the name is
// missing or belongs to another type, and callers use it unchecked.
template<typename T>
T *control(QWidget *box, const char *name)
{
    return box->findChild<T *>(QString::fromLatin1(name));
}

} // namespace

class tst_frmAbout : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void loadSetsTextsAtEachOpening_data();
    void loadSetsTextsAtEachOpening();
    void layout_data();
    void layout();
    void keyboard();
    void closes_data();
    void closes();
    void pollingTimerTicksWhileOpen();
    void platformLayerShowsMessageAndBoxStaysOpen();

private:
    QStringList m_messages;
};

void tst_frmAbout::init()
{
    m_messages.clear();
    // With the hook in place a message is recorded as "title|text", and the tests that rely on it
    // expect no real box to wait for an answer.
    runtime::setMessageBoxHook([this](const QString &text, const QString &title) {
        m_messages.append(title + QLatin1Char('|') + text);
    });
}

void tst_frmAbout::cleanup()
{
    // The hook captures this test object, so it is taken out after every test, including one that
    // failed halfway.
    runtime::setMessageBoxHook({});
}

// Each row names one label and the text it must show; the description row is built from the same
// buildinfo calls that supply the product's texts, joined by an empty line.
void tst_frmAbout::loadSetsTextsAtEachOpening_data()
{
    QTest::addColumn<QString>("name"); // empty: the window caption
    QTest::addColumn<QString>("text");

    QTest::newRow("caption") << QString() << QStringLiteral("VELTRAサンプルのﾊﾞｰｼﾞｮﾝ情報");
    QTest::newRow("lblTitle") << QStringLiteral("lblTitle") << QStringLiteral("VELTRAサンプル");
    QTest::newRow("lblVersion") << QStringLiteral("lblVersion") << QStringLiteral("Version 1.0.0");
    QTest::newRow("lblDescription")
        << QStringLiteral("lblDescription")
        << buildinfo::legalNotice() + QStringLiteral("\r\n\r\n") + buildinfo::homePageLine();
    QTest::newRow("lblDisclaimer") << QStringLiteral("lblDisclaimer") << QString();
}

void tst_frmAbout::loadSetsTextsAtEachOpening()
{
    QFETCH(QString, name);
    QFETCH(QString, text);

    // Two openings show that the texts are set each time and not only when the box is first
    // loaded.
    for (int opening = 1; opening <= 2; ++opening) {
        // This marker tells a box that never opened from a label that is rightly empty, as
        // lblDisclaimer is.
        QString seen = QStringLiteral("<box not open>");
        const bool closed = whileShown(frmAbout::ShowModal, [&](frmAbout *box) {
            seen = name.isEmpty() ? box->windowTitle()
                                  : box->findChild<QLabel *>(name)->text();
            control<QPushButton>(box, "cmdOK")->click();
        });
        QVERIFY2(closed, qPrintable(QStringLiteral("opening %1").arg(opening)));
        QCOMPARE(seen, text);
    }
    QVERIFY(buildinfo::homePageLine().contains(QStringLiteral("example.com")));
}

// Geometry is in pixels relative to the parent. The caption column is compared for buttons only,
// so it stays empty in the other rows.
void tst_frmAbout::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");

    QTest::newRow("picIcon") << QStringLiteral("picIcon") << QRect(16, 16, 36, 36) << QString();
    QTest::newRow("lblTitle") << QStringLiteral("lblTitle") << QRect(70, 16, 259, 32) << QString();
    QTest::newRow("lblVersion") << QStringLiteral("lblVersion") << QRect(70, 52, 259, 15) << QString();
    QTest::newRow("lblDescription") << QStringLiteral("lblDescription") << QRect(70, 75, 259, 78) << QString();
    QTest::newRow("Line1(1)") << QStringLiteral("Line1(1)") << QRect(6, 163, 372, 1) << QString();
    QTest::newRow("Line1(0)") << QStringLiteral("Line1(0)") << QRect(7, 164, 371, 2) << QString();
    QTest::newRow("lblDisclaimer") << QStringLiteral("lblDisclaimer") << QRect(17, 175, 258, 55) << QString();
    QTest::newRow("cmdOK") << QStringLiteral("cmdOK") << QRect(283, 175, 92, 23) << QStringLiteral("OK");
    QTest::newRow("cmdSysInfo") << QStringLiteral("cmdSysInfo") << QRect(284, 205, 92, 23)
                                << QStringLiteral("ｼｽﾃﾑ情報(&S)...");
}

void tst_frmAbout::layout()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);

    MemoryRegistry registry;
    FakeLauncher launcher;
    frmAbout box(registry, launcher, [](const QString &) { return false; });
    QCOMPARE(box.objectName(), QStringLiteral("frmAbout"));
    QCOMPARE(box.size(), QSize(382, 237));
    // Equal minimum and maximum sizes mean that the operator cannot resize the box.
    QCOMPARE(box.minimumSize(), box.maximumSize());
    QVERIFY(!(box.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(box.windowFlags() & Qt::WindowCloseButtonHint);

    QWidget *widget = box.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
    if (auto *button = qobject_cast<QPushButton *>(widget))
        QCOMPARE(button->text(), caption);
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        if (name == QLatin1String("picIcon")) {
            QCOMPARE(label->pixmap().size(), QSize(32, 32));
            QVERIFY(!label->accessibleName().isEmpty());
        } else {
            // Plain text keeps Qt from guessing that a label's content is rich text and
            // interpreting markup in it.
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
    }
    // The two lines lie one pixel apart, grey (1) at y 163 and white (0) at y 164, and are told
    // apart here by the end of their names.
    if (auto *line = qobject_cast<LineControl *>(widget))
        QCOMPARE(line->colour(), name.endsWith(QLatin1String("(1)")) ? QColor(128, 128, 128) : QColor(Qt::white));
}

void tst_frmAbout::keyboard()
{
    MemoryRegistry registry;
    FakeLauncher launcher;
    frmAbout box(registry, launcher, [](const QString &) { return false; });
    QWidget *ok = control<QPushButton>(&box, "cmdOK");
    QWidget *icon = control<QLabel>(&box, "picIcon");
    QWidget *sysInfo = control<QPushButton>(&box, "cmdSysInfo");

    box.show();
    // Focus and shortcuts work only in an active window, so the checks below would be unreliable
    // without this wait.
    QVERIFY(QTest::qWaitForWindowActive(&box));
    QCOMPARE(QApplication::focusWidget(), ok);
    QVERIFY(control<QPushButton>(&box, "cmdOK")->isDefault());
    // The focus chain is the Tab order: OK, then the icon, then the system-information button.
    QCOMPARE(ok->nextInFocusChain(), icon);
    QCOMPARE(icon->nextInFocusChain(), sysInfo);

    // Alt+S presses the system-information button (animated, so a little later).
    QTest::keyClick(&box, Qt::Key_S, Qt::AltModifier);
    // Polls until the one message has arrived, since the animated press delivers its click only
    // after the key event has returned.
    QTRY_COMPARE(m_messages.size(), 1);
    QVERIFY(box.isVisible());
}

void tst_frmAbout::closes_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("Enter") << QStringLiteral("Enter");
    QTest::newRow("Enter with the focus on the icon") << QStringLiteral("Enter on icon");
    QTest::newRow("Esc") << QStringLiteral("Esc");
    QTest::newRow("OK") << QStringLiteral("OK");
    QTest::newRow("title-bar close") << QStringLiteral("close");
}

// Every row closes the box in its own way. The checks after whileShown demand that the box had
// been open, that the row's action and not the watchdog closed it, and that no message appeared on
// the way.
void tst_frmAbout::closes()
{
    QFETCH(QString, how);

    bool wasOpen = false;
    const bool closed = whileShown(frmAbout::ShowModal, [&](frmAbout *box) {
        wasOpen = box->isVisible();
        // A failing check in this lambda leaves only the lambda. The box then stays open until the
        // watchdog hides it, and the test goes on to fail at the closed check.
        QVERIFY(QTest::qWaitForWindowActive(box));
        if (how == QLatin1String("Enter")) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        } else if (how == QLatin1String("Enter on icon")) {
            // The icon does not handle Enter itself, so the key has to travel up to the dialog and
            // press its default button. This row sends the keypad's Enter, the first row the main
            // one.
            control<QLabel>(box, "picIcon")->setFocus();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
        } else if (how == QLatin1String("Esc")) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        } else if (how == QLatin1String("OK")) {
            QTest::mouseClick(control<QPushButton>(box, "cmdOK"), Qt::LeftButton);
        } else {
            // Closing the native window handle takes the route of a close request from the window
            // system, unlike calling close() on the widget.
            box->windowHandle()->close();
        }
    });
    QVERIFY(wasOpen);
    QVERIFY(closed);
    QVERIFY(m_messages.isEmpty());
    QVERIFY(!openBox());
}

// Shows that the modal box does not hold up a form timer that was started before it opened.
void tst_frmAbout::pollingTimerTicksWhileOpen()
{
    runtime::FormTimer timer;
    int ticksWhileOpen = 0;
    connect(&timer, &runtime::FormTimer::Timer, this, [&] {
        // Ticks that come before the box is up, or after it has closed, find no box and are not
        // counted.
        frmAbout *box = openBox();
        if (!box)
            return;
        // The third tick with the box open closes it.
        if (++ticksWhileOpen == 3)
            control<QPushButton>(box, "cmdOK")->click();
    });
    timer.setInterval(20);
    timer.setEnabled(true);

    // The empty action leaves closing to the timer. If ticks stopped while the box was open, the
    // watchdog would end the wait and this check would fail.
    QVERIFY(whileShown(frmAbout::ShowModal, [](frmAbout *) {}));
    QCOMPARE(ticksWhileOpen, 3);
}

void tst_frmAbout::platformLayerShowsMessageAndBoxStaysOpen()
{
    // The real message box this time, closed with Enter as an operator would.
    runtime::setMessageBoxHook({});
    QStringList seen;
    const auto answerMessage = [&seen] {
        auto *message = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // Recorded rather than asserted, so that a missing message shows up in the final
        // comparison of seen.
        if (!message) {
            seen.append(QStringLiteral("<no message box>"));
            return;
        }
        seen.append(message->windowTitle() + QLatin1Char('|') + message->text());
        QCOMPARE(message->icon(), QMessageBox::NoIcon);
        QCOMPARE(message->buttons().size(), 1);
        QCOMPARE(message->standardButtons(), QMessageBox::Ok);
        QTest::keyClick(message, Qt::Key_Return);
    };

    bool stayedOpen = false;
    const bool closed = whileShown(frmAbout::ShowModal, [&](frmAbout *box) {
        auto *sysInfo = control<QPushButton>(box, "cmdSysInfo");
        for (int press = 0; press < 2; ++press) {
            // Queued before the click because click() does not return until the message box is
            // answered; the timer fires inside that box's event loop. The second press shows that
            // the first left the box usable.
            QTimer::singleShot(0, answerMessage);
            sysInfo->click();
        }
        // Once the messages are gone, the about box must again be the active modal widget, not
        // merely visible.
        stayedOpen = box->isVisible() && openBox() == box;
        QTest::keyClick(box, Qt::Key_Escape);
    });

    QVERIFY(closed);
    QVERIFY(stayedOpen);
    const QString expected = buildinfo::applicationTitle() + QLatin1Char('|')
        + QStringLiteral("現時点ではｼｽﾃﾑ情報を使用できません");
    QCOMPARE(seen, (QStringList{expected, expected}));
}

VELTRA_TEST_MAIN(tst_frmAbout)
#include "tst_frmabout.moc"
