/*
 * Presses the ON and OFF buttons of a loaded window and follows each press through the scripted
 * component to the labels. A press sends one set call that names its channel, then reads back
 * every channel of that group from 1 upwards and writes each answer to its label. Each test first
 * puts known texts or answers in place, so that a label, status line or pointer that should stay
 * as it was can be told from one that was written. Clicks finish before they return, so nothing is
 * waited for.
 */
#include "guardedtest.h"
#include "windowfixture.h"

#include <QGuiApplication>

using namespace windowtest;
using runtime::MousePointer;
using runtime::Pointer;

// The ON / OFF buttons: one request block per press, the read-back of the
// pressed button's group, and the error path.
class tst_FrmMainOutputs : public QObject
{
    Q_OBJECT

private slots:
    void commandSendsBlockAndReadsBackGroup_data();
    void commandSendsBlockAndReadsBackGroup();
    void failureKeepsLabelsNotReadBack_data();
    void failureKeepsLabelsNotReadBack();
    void successLeavesEarlierErrorLine();
};

void tst_FrmMainOutputs::commandSendsBlockAndReadsBackGroup_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("setCall");
    QTest::addColumn<QString>("group");    // label array of the group
    QTest::addColumn<QString>("readBack"); // read-back call of the group
    QTest::addColumn<int>("channels");

    // Button indexes start at 0, so cmdDoOff(3) is relay 4 and fills the fourth argument: 0 for
    // OFF, 1 for ON, and -1 for the channels that were not pressed.
    QTest::newRow("relay 4 off") << "cmdDoOff(3)" << "SetDo(-1,-1,-1,0,-1,-1,-1,-1)" << "lblDoVal" << "GetDo" << 8;
    QTest::newRow("relay 1 on") << "cmdDoOn(0)" << "SetDo(1,-1,-1,-1,-1,-1,-1,-1)" << "lblDoVal" << "GetDo" << 8;
    QTest::newRow("relay 8 on") << "cmdDoOn(7)" << "SetDo(-1,-1,-1,-1,-1,-1,-1,1)" << "lblDoVal" << "GetDo" << 8;
    QTest::newRow("TR 2 on") << "cmdDo2On(1)" << "SetDo2(-1,1)" << "lblDo2Val" << "GetDo2" << 2;
    QTest::newRow("TR 1 off") << "cmdDo2Off(0)" << "SetDo2(0,-1)" << "lblDo2Val" << "GetDo2" << 2;
}

void tst_FrmMainOutputs::commandSendsBlockAndReadsBackGroup()
{
    QFETCH(QString, button);
    QFETCH(QString, setCall);
    QFETCH(QString, group);
    QFETCH(QString, readBack);
    QFETCH(int, channels);

    Window w;
    w.load();
    // No answer produces this text, so a label that still shows it was not written.
    setIndicatorTexts(w, QStringLiteral("prev"));
    w.find<QLabel>(QStringLiteral("sbrMain.Panels(1)"))->setText(QStringLiteral("earlier line"));

    // Labels show what the unit reports, whatever was asked: only 1 is ON.
    const QList<QVariant> reported{1, 0, -1, 2, QVariant(), 1.4, QStringLiteral("1"), 0};
    QStringList expectedLabels;
    for (int n = 1; n <= channels; ++n) {
        w.veltra->answers[QStringLiteral("%1(%2)").arg(readBack).arg(n)] = reported[n - 1];
        // The answer is taken as a whole number and compared with 1, so 1.4 and the text "1" are
        // ON, while -1, 2 and an empty QVariant are OFF. The TR group uses the first two answers
        // only.
        expectedLabels << (n == 1 || n == 6 || n == 7 ? "ON" : "OFF");
    }

    QPushButton *pressed = w.button(button);
    QStringList seen;
    w.veltra->observe = [&](const QString &) {
        seen << QStringLiteral("busy=%1 enabled=%2").arg(MousePointer::current() == Pointer::Busy).arg(pressed->isEnabled());
    };
    pressed->click();

    QStringList expectedCalls{setCall};
    for (int n = 1; n <= channels; ++n)
        expectedCalls << QStringLiteral("%1(%2)").arg(readBack).arg(n);
    QCOMPARE(w.veltra->calls, expectedCalls);
    // One entry for as many as nine recorded calls: the set call and its read-backs go out as one
    // block. While it runs the pointer is busy and the button stays enabled.
    QCOMPARE(seen, QStringList({"busy=1 enabled=1"}));

    const QStringList names = indicatorNames();
    const QStringList texts = indicatorTexts(w);
    QStringList groupLabels;
    for (int i = 0; i < names.size(); ++i) {
        if (names[i].startsWith(group + QLatin1Char('(')))
            groupLabels << texts[i];
        else
            QVERIFY2(texts[i] == QStringLiteral("prev"), qPrintable(names[i]));
    }
    QCOMPARE(groupLabels, expectedLabels);
    // Success writes nothing to the status line, unlike reading the unit with cmdGet.
    QCOMPARE(w.statusLine(), QStringLiteral("earlier line"));
    QCOMPARE(MousePointer::current(), Pointer::Default);

    // Pressing it again sends the same block again: nothing is remembered.
    w.veltra->calls.clear();
    pressed->click();
    QCOMPARE(w.veltra->calls, expectedCalls);
}

void tst_FrmMainOutputs::failureKeepsLabelsNotReadBack_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("failingCall");
    QTest::addColumn<QString>("group");
    // How many labels were updated before the failure. Labels are written as the answers come in,
    // so when GetDo(4) fails, channels 1 to 3 are new and 4 to 8 keep the old text.
    QTest::addColumn<int>("written");

    QTest::newRow("relay set call") << "cmdDoOn(2)" << "SetDo(-1,-1,1,-1,-1,-1,-1,-1)" << "lblDoVal" << 0;
    QTest::newRow("relay read-back of channel 4") << "cmdDoOff(0)" << "GetDo(4)" << "lblDoVal" << 3;
    QTest::newRow("TR read-back of channel 2") << "cmdDo2On(0)" << "GetDo2(2)" << "lblDo2Val" << 1;
}

void tst_FrmMainOutputs::failureKeepsLabelsNotReadBack()
{
    QFETCH(QString, button);
    QFETCH(QString, failingCall);
    QFETCH(QString, group);
    QFETCH(int, written);

    Window w;
    w.load();
    setIndicatorTexts(w, QStringLiteral("prev"));
    // Every successful read gives ON, even after an OFF button, so a written label always differs
    // from "prev".
    w.veltra->defaultAnswer = 1;
    w.veltra->failAt(failingCall, -2147220992, QStringLiteral("応答がありません"));
    // Already busy before the press: the error path must end at the default pointer, not go back
    // to the one it found.
    MousePointer::set(Pointer::Busy);

    w.button(button)->click();

    // Nothing more is asked once a call has failed.
    QCOMPARE(w.veltra->calls.last(), failingCall);
    QCOMPARE(w.statusLine(), QStringLiteral("エラー：'応答がありません' (-2147220992)"));
    const int channels = group == QStringLiteral("lblDoVal") ? 8 : 2;
    for (int i = 0; i < channels; ++i)
        QCOMPARE(w.label(group, i)->text(), i < written ? QStringLiteral("ON") : QStringLiteral("prev"));
    QCOMPARE(MousePointer::current(), Pointer::Default);
    // A cursor left on Qt's override stack would cover the whole application.
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void tst_FrmMainOutputs::successLeavesEarlierErrorLine()
{
    Window w;
    w.load();
    // Text that is not a number fails as a type mismatch, number 13. Button TR 2 is pressed, but
    // the read-back starts at channel 1, so it stops there and that label stays blank.
    w.veltra->answers[QStringLiteral("GetDo2(1)")] = QStringLiteral("abc");
    w.button("cmdDo2Off", 1)->click();
    const QString error = QStringLiteral("エラー：'型が一致しません。' (13)");
    QCOMPARE(w.statusLine(), error);
    QCOMPARE(w.label("lblDo2Val", 0)->text(), QString());

    w.veltra->answers.remove(QStringLiteral("GetDo2(1)"));
    w.button("cmdDoOn", 5)->click();
    // Relay 6 was asked to go ON, but the label shows the component's default answer. This proves
    // that the press succeeded before the error line is compared again.
    QCOMPARE(w.label("lblDoVal", 5)->text(), QStringLiteral("OFF"));
    QCOMPARE(w.statusLine(), error);
}

VELTRA_TEST_MAIN(tst_FrmMainOutputs)
#include "tst_frmmain_outputs.moc"
