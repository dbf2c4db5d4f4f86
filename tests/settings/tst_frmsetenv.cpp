/*
 * Drives the settings dialog the way a calling program and its user do: through the public fields
 * of the single frmSetEnv instance and through its real controls. A test writes the fields, hands
 * showWith a script that types, clicks and presses keys while the modal Show is blocking, and
 * reads the fields back once Show has returned. As the form is one shared object, init restores
 * the caller's values and cleanup unloads the window around each test and each data row. Beeps are
 * counted through a hook, which is how the tests see that a refusal was reported once.
 */
#include "feedback.h"
#include "frmsetenv.h"
#include "guardedtest.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>

namespace {

// The five value fields as a caller writes and reads them.
struct Values {
    QString host;
    qint32 remotePort = 0;
    qint16 interval = 0;
    qint32 timeOut = 0;
    qint32 evtRcvPort = 0;

    // Compares member by member, so a new member is covered at once, but toString, writeFields and
    // readFields have to be extended by hand.
    bool operator==(const Values &) const = default;
};

// QCOMPARE finds this overload through the type's namespace and prints both sides with it when
// they differ. The host is cut to 40 characters to keep the numbers readable. The returned buffer
// belongs to the caller, which Qt Test releases with delete[].
char *toString(const Values &v)
{
    return QTest::toString(QStringLiteral("{%1, %2, %3, %4, %5}")
                               .arg(v.host.left(40))
                               .arg(v.remotePort)
                               .arg(v.interval)
                               .arg(v.timeOut)
                               .arg(v.evtRcvPort));
}

// The five values differ from one another, so fields stored in the wrong place show up. They also
// differ from the 42 that the cancel test types into every box, so a field written by mistake
// shows up too.
const Values kCaller{QStringLiteral("10.1.2.3"), 20000, 3, 5000, 20001};

void writeFields(const Values &v)
{
    frmSetEnv &form = frmSetEnv::instance();
    form.mHostIP = v.host;
    form.mRemotePort = v.remotePort;
    form.mInterval = v.interval;
    form.mTimeOut = v.timeOut;
    form.mEvtRcvPort = v.evtRcvPort;
}

// The values are listed in the order in which Values declares its members; the two must be changed
// together.
Values readFields()
{
    const frmSetEnv &form = frmSetEnv::instance();
    return {form.mHostIP, form.mRemotePort, form.mInterval, form.mTimeOut, form.mEvtRcvPort};
}

// Widened to 64 bits so that one column type serves both the 16-bit and the 32-bit fields.
qint64 fieldOf(const QString &box)
{
    const frmSetEnv &form = frmSetEnv::instance();
    if (box == QLatin1String("txtRmtPort"))
        return form.mRemotePort;
    if (box == QLatin1String("txtInterval"))
        return form.mInterval;
    if (box == QLatin1String("txtTimeOut"))
        return form.mTimeOut;
    // Any name not matched above ends here, the host box included, so callers pass just the names
    // of the four number boxes. enterActsAsOk compares the host separately for that reason.
    return form.mEvtRcvPort;
}

template<typename T>
T *control(QDialog *w, const QString &name)
{
    T *c = w->findChild<T *>(name);
    // Ends the whole run, not just the test. In return the callers may use the pointer without a
    // null check.
    if (!c)
        qFatal("no control %s", qPrintable(name));
    return c;
}

QLineEdit *box(QDialog *w, const QString &name)
{
    return control<QLineEdit>(w, name);
}

// Gives an empty name when nothing has the focus, so a comparison fails with a message instead of
// dereferencing null.
QString focusName()
{
    return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
}

// The click is handled before this returns, so a script can look at the dialog's visibility, focus
// and fields on its next line.
void click(QDialog *w, const char *button)
{
    QTest::mouseClick(control<QPushButton>(w, QLatin1String(button)), Qt::LeftButton);
}

// Shows the dialog modally as its callers do and runs the script inside the
// modal loop once the window is active. A script that leaves the dialog open
// (a failed check) is ended by hiding it, so a fault cannot hang the run.
void showWith(const std::function<void(QDialog *)> &script)
{
    frmSetEnv &form = frmSetEnv::instance();
    // Must be queued before Show, which does not return until the dialog is hidden; the modal loop
    // then runs it. Capturing by reference relies on the same fact: showWith is still waiting in
    // Show when the lambda runs.
    QTimer::singleShot(0, [&form, &script] {
        QDialog *w = form.window();
        if (!w) {
            // qFail records the failure but does not leave the function, hence the return.
            QTest::qFail("no window while shown", __FILE__, __LINE__);
            return;
        }
        // QApplication::focusWidget is null while no window of the program is active, so the focus
        // checks and the keys sent to the focused control have to wait for this.
        if (QTest::qWaitForWindowActive(w))
            script(w);
        else
            QTest::qFail("the dialog never became active", __FILE__, __LINE__);
        // A failed QCOMPARE in the script returns from the script alone, so control still comes
        // back here and Show can end.
        if (w->isVisible())
            w->hide();
    });
    form.Show();
}

} // namespace

class tst_frmSetEnv : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void window();
    void geometry_data();
    void geometry();
    void captions_data();
    void captions();
    void loadShowsFieldsAndFocusesHost();
    void conversion_data();
    void conversion();
    void hostTextIsStoredAsTyped_data();
    void hostTextIsStoredAsTyped();
    void refusedOkWritesNoField();
    void onlyFirstFailingBoxIsReported();
    void enterActsAsOk_data();
    void enterActsAsOk();
    void cancelKeepsCallersFields_data();
    void cancelKeepsCallersFields();
    void secondShowingShowsCallersValues();
    void tabOrder();
    void mouseClickSelectsWholeText_data();
    void mouseClickSelectsWholeText();

private:
    // Beeps since the last init. The hook adds to it, so a test can tell one report from two.
    int m_beeps = 0;
};

// Runs before each data row as well as each plain test. mFlgStatus is not reset here; a test that
// wants to see it change sets it to the opposite value first.
void tst_frmSetEnv::init()
{
    m_beeps = 0;
    runtime::setBeepHook([this] { ++m_beeps; });
    writeFields(kCaller);
}

void tst_frmSetEnv::cleanup()
{
    // Drops the window, so the next test starts with the fields alone, as window() checks on its
    // first line. It also runs after a failed test.
    frmSetEnv::instance().Unload();
    // The hook holds a pointer to this object, so it is taken out again before the object can go
    // away.
    runtime::setBeepHook({});
}

void tst_frmSetEnv::window()
{
    QVERIFY(!frmSetEnv::instance().window()); // fields alone create no window
    showWith([](QDialog *w) {
        QCOMPARE(w->objectName(), QStringLiteral("frmSetEnv"));
        QCOMPARE(w->windowTitle(), QStringLiteral("設定"));
        QCOMPARE(w->size(), QSize(284, 195));
        // Equal minimum and maximum sizes are what keeps the user from resizing the dialog.
        QCOMPARE(w->minimumSize(), w->maximumSize());
        const Qt::WindowFlags flags = w->windowFlags();
        QVERIFY(flags & Qt::WindowTitleHint);
        // This flag switches off the platform's default title bar buttons; without it the hints
        // tested below could come back on their own.
        QVERIFY(flags & Qt::CustomizeWindowHint);
        for (Qt::WindowType hint : {Qt::WindowSystemMenuHint, Qt::WindowCloseButtonHint,
                                    Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint})
            QVERIFY(!(flags & hint));
        QVERIFY(w->isModal());
        QVERIFY(!w->parentWidget());

        const QList<QLineEdit *> boxes = w->findChildren<QLineEdit *>();
        // The cancel and second showing tests loop over all line edits and count on these being
        // the five value boxes and no others.
        QCOMPARE(boxes.size(), 5);
        for (QLineEdit *b : boxes) {
            const bool right = b->objectName() == QLatin1String("txtInterval")
                               || b->objectName() == QLatin1String("txtTimeOut");
            QCOMPARE(b->alignment() & Qt::AlignHorizontal_Mask,
                     right ? Qt::AlignRight : Qt::AlignLeft);
            QVERIFY2(!b->accessibleName().isEmpty(), qPrintable(b->objectName()));
        }
        QVERIFY(control<QPushButton>(w, QStringLiteral("cmdOk"))->isDefault());
    });
}

void tst_frmSetEnv::geometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect");
    // Twips / 15, from the client area's top-left corner.
    QTest::newRow("txtRmtHost") << "txtRmtHost" << QRect(100, 8, 169, 21);
    QTest::newRow("txtRmtPort") << "txtRmtPort" << QRect(100, 36, 169, 21);
    QTest::newRow("txtInterval") << "txtInterval" << QRect(100, 64, 93, 21);
    QTest::newRow("txtTimeOut") << "txtTimeOut" << QRect(100, 92, 93, 21);
    QTest::newRow("txtEvtRcvPort") << "txtEvtRcvPort" << QRect(100, 120, 169, 21);
    QTest::newRow("cmdOk") << "cmdOk" << QRect(148, 164, 61, 21);
    // QRect takes left, top, width and height. This button ends at 216 + 61 = 277 and 164 + 21 =
    // 185, inside the 284 by 195 client area.
    QTest::newRow("cmdCansel") << "cmdCansel" << QRect(216, 164, 61, 21);
}

void tst_frmSetEnv::geometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, rect);
    // QWidget::geometry is relative to the parent widget, so these numbers hold for controls
    // placed directly on the dialog. Moving one into a container would change them. The script
    // leaves the dialog open and showWith hides it.
    showWith([&](QDialog *w) { QCOMPARE(control<QWidget>(w, name)->geometry(), rect); });
}

void tst_frmSetEnv::captions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QPoint>("anchor"); // top-left, or top-right for the unit labels
    QTest::newRow("Label1") << "Label1" << "リモートホスト：" << QPoint(12, 12);
    QTest::newRow("Label2") << "Label2" << "リモートポート：" << QPoint(12, 40);
    QTest::newRow("Label3") << "Label3" << "データ取得間隔：" << QPoint(12, 68);
    QTest::newRow("Label5") << "Label5" << "タイムアウト：" << QPoint(12, 96);
    QTest::newRow("Label7") << "Label7" << "イベントポート：" << QPoint(12, 124);
    // The unit labels are fixed at their right edge, so the anchor stays at 207 whatever width the
    // font gives the caption.
    QTest::newRow("Label4 right") << "Label4" << "ｓ" << QPoint(207, 72);
    QTest::newRow("Label6 right") << "Label6" << "ms" << QPoint(207, 104);
    QTest::newRow("cmdOk") << "cmdOk" << "O K" << QPoint(148, 164);
    QTest::newRow("cmdCansel") << "cmdCansel" << "ｷｬﾝｾﾙ" << QPoint(216, 164);
}

void tst_frmSetEnv::captions()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QPoint, anchor);
    showWith([&](QDialog *w) {
        QWidget *c = control<QWidget>(w, name);
        if (auto *label = qobject_cast<QLabel *>(c)) {
            QCOMPARE(label->text(), caption);
            QCOMPARE(label->textFormat(), Qt::PlainText);
            QCOMPARE(label->focusPolicy(), Qt::NoFocus);
            // The side to compare comes from the label itself: a unit label that lost its right
            // alignment would be measured from its left edge and miss its anchor.
            const bool right = label->alignment() & Qt::AlignRight;
            const QRect g = label->geometry();
            // QRect::right is left + width - 1. A label at 193 that is 14 wide reports 206, and
            // adding 1 gives the edge 207 used in the table.
            QCOMPARE(right ? QPoint(g.right() + 1, g.top()) : g.topLeft(), anchor);
            // It sizes itself to the caption.
            QCOMPARE(g.size(), label->sizeHint());
        } else {
            // What is not a label has to be a push button, because the cast result is used at
            // once. A new row for another kind of control needs its own branch.
            QCOMPARE(qobject_cast<QPushButton *>(c)->text(), caption);
            QCOMPARE(c->pos(), anchor);
        }
    });
}

void tst_frmSetEnv::loadShowsFieldsAndFocusesHost()
{
    // Negative, zero and largest values are shown as they are: loading applies no range of its
    // own.
    writeFields({QStringLiteral("unit-7"), -1, -5, 0, 2147483647});
    showWith([](QDialog *w) {
        QCOMPARE(box(w, QStringLiteral("txtRmtHost"))->text(), QStringLiteral("unit-7"));
        QCOMPARE(box(w, QStringLiteral("txtRmtPort"))->text(), QStringLiteral("-1"));
        QCOMPARE(box(w, QStringLiteral("txtInterval"))->text(), QStringLiteral("-5"));
        QCOMPARE(box(w, QStringLiteral("txtTimeOut"))->text(), QStringLiteral("0"));
        QCOMPARE(box(w, QStringLiteral("txtEvtRcvPort"))->text(), QStringLiteral("2147483647"));
        QCOMPARE(focusName(), QStringLiteral("txtRmtHost"));
        // The host text is selected on opening, so typing replaces it. enterActsAsOk counts on
        // that for its host row.
        QCOMPARE(box(w, QStringLiteral("txtRmtHost"))->selectedText(), QStringLiteral("unit-7"));
        click(w, "cmdCansel");
    });
}

void tst_frmSetEnv::conversion_data()
{
    QTest::addColumn<QString>("boxName");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<qint64>("stored");
    // A second box typed into, and the box a refusal focuses (boxName unless given).
    QTest::addColumn<QString>("alsoBox");
    QTest::addColumn<QString>("alsoText");
    QTest::addColumn<QString>("focus");

    // The three helpers fill the same seven columns. An empty alsoBox means a single box is typed
    // into, and an empty focus that no refusal is expected.
    auto ok = [](const char *row, const char *boxName, const char *text, qint64 stored) {
        QTest::newRow(row) << boxName << QString::fromUtf8(text) << true << stored << QString() << QString()
                           << QString();
    };
    auto refused = [](const char *row, const char *boxName, const char *text) {
        QTest::newRow(row) << boxName << QString::fromUtf8(text) << false << qint64(0) << QString() << QString()
                           << QString::fromUtf8(boxName);
    };
    auto refusedWith = [](const char *row, const char *boxName, const char *text, const char *alsoBox,
                          const char *alsoText, const char *focus) {
        QTest::newRow(row) << boxName << QString::fromUtf8(text) << false << qint64(0) << QString::fromUtf8(alsoBox)
                           << QString::fromUtf8(alsoText) << QString::fromUtf8(focus);
    };

    // Rounding, an exact half to the even neighbour.
    ok("interval 3.5", "txtInterval", "3.5", 4);
    ok("interval 2.5", "txtInterval", "2.5", 2);
    ok("time-out -2.5", "txtTimeOut", "-2.5", -2);
    // No limits but the field widths.
    ok("time-out 0", "txtTimeOut", "0", 0);
    ok("remote port -1", "txtRmtPort", "-1", -1);
    ok("interval 0", "txtInterval", "0", 0);
    ok("remote port above 65535", "txtRmtPort", "70000", 70000);
    ok("event port above 65535", "txtEvtRcvPort", "65536", 65536);
    ok("interval 16-bit top", "txtInterval", "32767", 32767);
    // Halfway between -32768 and -32769; the even one is -32768, which just fits. The positive
    // limit behaves the other way: 32767.5 rounds out and is refused below.
    ok("interval 16-bit bottom", "txtInterval", "-32768.5", -32768);
    ok("time-out 32-bit top", "txtTimeOut", "2147483647.4", 2147483647);
    ok("event port 32-bit bottom", "txtEvtRcvPort", "-2147483648", -2147483648LL);
    // Blanks around the number and a leading sign.
    ok("blanks", "txtRmtPort", "  20500 ", 20500);
    ok("plus sign", "txtInterval", "+7", 7);
    ok("fraction only", "txtTimeOut", ".6", 1);

    refused("interval 32768", "txtInterval", "32768");
    refused("interval rounds past 16 bits", "txtInterval", "32767.5");
    refused("interval -32769", "txtInterval", "-32769");
    refused("remote port rounds past 32 bits", "txtRmtPort", "2147483647.5");
    refused("time-out 2147483648", "txtTimeOut", "2147483648");
    refused("event port -2147483649", "txtEvtRcvPort", "-2147483649");
    refused("beyond 64 bits", "txtTimeOut", "99999999999999999999999");
    refused("empty", "txtRmtPort", "");
    refused("blanks only", "txtInterval", "   ");
    refused("sign only", "txtTimeOut", "-");
    refused("letters", "txtEvtRcvPort", "abc");
    refused("trailing letters", "txtRmtPort", "12ab");
    refused("exponent", "txtInterval", "1e3");
    refused("grouping", "txtTimeOut", "1,000");
    refused("hexadecimal", "txtEvtRcvPort", "0x10");
    refused("two signs", "txtRmtPort", "--1");
    refused("inner blank", "txtInterval", "1 2");
    refused("full-width digits", "txtTimeOut", "１２");
    // The numeric test comes first, for every box; a number beyond its field
    // fails only in OK's conversion, which follows.
    refusedWith("port beyond 32 bits, interval letters", "txtRmtPort", "99999999999", "txtInterval", "abc",
                "txtInterval");
    // The port reads as a number and passes the first test, so the empty event port is what gets
    // reported, although the port would fail later on.
    refusedWith("port beyond 32 bits, event port empty", "txtRmtPort", "99999999999", "txtEvtRcvPort", "",
                "txtEvtRcvPort");
    // Both texts read as numbers, so the conversion decides. The interval is converted before the
    // time-out, and 40000 is above 32767, so the focus goes there although both boxes are out of
    // range.
    refusedWith("interval beyond 16 bits, time-out beyond 32 bits", "txtTimeOut", "2147483648", "txtInterval",
                "40000", "txtInterval");
}

// Each box is converted to its own field's width; a box that does not read
// as a number, or whose rounded number does not fit, is refused in place.
void tst_frmSetEnv::conversion()
{
    QFETCH(QString, boxName);
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(qint64, stored);
    QFETCH(QString, alsoBox);
    QFETCH(QString, alsoText);
    QFETCH(QString, focus);

    frmSetEnv &form = frmSetEnv::instance();
    // Starts as the opposite of the expected result, so a dialog that left the flag alone would
    // fail.
    form.mFlgStatus = !accepted;
    bool leftOpen = false;
    QString focusAfterOk;
    QString selectedAfterOk;
    showWith([&](QDialog *w) {
        QLineEdit *b = box(w, boxName);
        b->setText(text);
        if (!alsoBox.isEmpty())
            box(w, alsoBox)->setText(alsoText);
        click(w, "cmdOk");
        // Focus and selection are read while the script runs, since both are lost once the dialog
        // is hidden.
        leftOpen = w->isVisible();
        focusAfterOk = focusName();
        selectedAfterOk = box(w, focus.isEmpty() ? boxName : focus)->selectedText();
        // A refused dialog is still open and has to be cancelled for Show to return. The fields
        // are compared again afterwards, which covers the cancelling too.
        if (leftOpen) {
            QCOMPARE(readFields(), kCaller); // nothing written while open
            click(w, "cmdCansel");
        }
    });
    // A failed check inside the script leaves the script, not this function. Without this test the
    // variables below would be compared half filled and add misleading failures.
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(leftOpen, !accepted);
    QCOMPARE(form.mFlgStatus, accepted);
    if (accepted) {
        QCOMPARE(m_beeps, 0);
        QCOMPARE(fieldOf(boxName), stored);
    } else {
        // One beep, also in the rows where two boxes are bad: OK stops at the first failure.
        QCOMPARE(m_beeps, 1);
        QCOMPARE(focusAfterOk, focus);
        // The refused text is selected whole, ready to be typed over. When the focus is not on
        // boxName it is on alsoBox, which holds alsoText.
        QCOMPARE(selectedAfterOk, focus == boxName ? text : alsoText);
        QCOMPARE(readFields(), kCaller);
    }
}

void tst_frmSetEnv::hostTextIsStoredAsTyped_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("empty") << QString();
    QTest::newRow("not an address") << QStringLiteral(" unit ＃1 <b>x</b> ");
    // QLineEdit cuts text at 32767 characters unless its maximum length is raised, so 40000 shows
    // whether the host box allows for more.
    QTest::newRow("longer than a line edit's usual limit") << QString(40000, QLatin1Char('h'));
}

void tst_frmSetEnv::hostTextIsStoredAsTyped()
{
    QFETCH(QString, host);
    showWith([&](QDialog *w) {
        box(w, QStringLiteral("txtRmtHost"))->setText(host);
        click(w, "cmdOk");
    });
    QCOMPARE(m_beeps, 0);
    QVERIFY(frmSetEnv::instance().mFlgStatus);
    // The lengths come first, so that a cut text is reported as two numbers and not as 40000
    // characters.
    QCOMPARE(frmSetEnv::instance().mHostIP.size(), host.size());
    QCOMPARE(frmSetEnv::instance().mHostIP, host);
}

// A refused OK must not leave the fields half the caller's and half typed.
void tst_frmSetEnv::refusedOkWritesNoField()
{
    const Values typed{QStringLiteral("127.0.0.1"), 1502, 9, 750, 99999999};
    frmSetEnv::instance().mFlgStatus = false;
    showWith([&](QDialog *w) {
        box(w, QStringLiteral("txtRmtHost"))->setText(typed.host);
        box(w, QStringLiteral("txtRmtPort"))->setText(QStringLiteral("1502"));
        box(w, QStringLiteral("txtInterval"))->setText(QStringLiteral("9"));
        box(w, QStringLiteral("txtTimeOut"))->setText(QStringLiteral("750"));
        // Ten digits read as a number but exceed the 32-bit maximum of 2147483647. The other four
        // boxes are valid, so a dialog that stored each value as soon as it was converted would
        // have changed fields by now.
        box(w, QStringLiteral("txtEvtRcvPort"))->setText(QStringLiteral("9999999999"));
        click(w, "cmdOk");
        QVERIFY(w->isVisible());
        QCOMPARE(readFields(), kCaller);
        QVERIFY(!frmSetEnv::instance().mFlgStatus);

        // The same showing goes on: after the correction a second OK stores all five values, with
        // no further beep.
        box(w, QStringLiteral("txtEvtRcvPort"))->setText(QStringLiteral("99999999"));
        click(w, "cmdOk");
        QVERIFY(!w->isVisible());
    });
    QCOMPARE(m_beeps, 1);
    QVERIFY(frmSetEnv::instance().mFlgStatus);
    QCOMPARE(readFields(), typed);
}

void tst_frmSetEnv::onlyFirstFailingBoxIsReported()
{
    // Two boxes are emptied but each OK names one. The event port is reported only after the
    // remote port has been filled in, which makes two beeps in all.
    showWith([this](QDialog *w) {
        box(w, QStringLiteral("txtRmtPort"))->clear();
        box(w, QStringLiteral("txtEvtRcvPort"))->clear();
        click(w, "cmdOk");
        QCOMPARE(m_beeps, 1);
        QCOMPARE(focusName(), QStringLiteral("txtRmtPort"));
        QVERIFY(w->isVisible());

        QTest::keyClicks(box(w, QStringLiteral("txtRmtPort")), QStringLiteral("20000"));
        click(w, "cmdOk");
        QCOMPARE(m_beeps, 2);
        QCOMPARE(focusName(), QStringLiteral("txtEvtRcvPort"));
        QVERIFY(w->isVisible());

        QTest::keyClicks(box(w, QStringLiteral("txtEvtRcvPort")), QStringLiteral("20002"));
        click(w, "cmdOk");
        QVERIFY(!w->isVisible());
    });
    QCOMPARE(m_beeps, 2);
    QVERIFY(frmSetEnv::instance().mFlgStatus);
    QCOMPARE(frmSetEnv::instance().mEvtRcvPort, 20002);
}

void tst_frmSetEnv::enterActsAsOk_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("typed"); // replaces the focused box's selected text
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("staysOpen");

    const int enter = Qt::Key_Return;
    QTest::newRow("host box") << "txtRmtHost" << enter << "127.0.0.1" << true << false;
    QTest::newRow("remote port box") << "txtRmtPort" << enter << "7" << true << false;
    QTest::newRow("interval box") << "txtInterval" << enter << "7" << true << false;
    QTest::newRow("time-out box") << "txtTimeOut" << enter << "7" << true << false;
    QTest::newRow("event port box") << "txtEvtRcvPort" << enter << "7" << true << false;
    QTest::newRow("keypad Enter") << "txtTimeOut" << int(Qt::Key_Enter) << "7" << true << false;
    QTest::newRow("OK button") << "cmdOk" << enter << "" << true << false;
    // Enter on a focused button presses that button, so here it cancels although OK is the default
    // button.
    QTest::newRow("Cancel button") << "cmdCansel" << enter << "" << false << false;
    QTest::newRow("failing box") << "txtInterval" << enter << "x" << false << true;
}

void tst_frmSetEnv::enterActsAsOk()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    QFETCH(bool, staysOpen);

    frmSetEnv &form = frmSetEnv::instance();
    form.mFlgStatus = !accepted;
    bool leftOpen = false;
    showWith([&](QDialog *w) {
        QWidget *target = control<QWidget>(w, focus);
        // Arriving by Tab makes a line edit select its text, so the typed key replaces it. Without
        // the selection the interval's 3 and the typed 7 would end up as a two-digit number. The
        // host box already has the focus, and its text is selected from the opening.
        target->setFocus(Qt::TabFocusReason);
        QCOMPARE(focusName(), focus);
        if (!typed.isEmpty())
            QTest::keyClicks(target, typed);
        QTest::keyClick(target, Qt::Key(key));
        leftOpen = w->isVisible();
        if (leftOpen)
            click(w, "cmdCansel");
    });
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(leftOpen, staysOpen);
    QCOMPARE(m_beeps, staysOpen ? 1 : 0);
    QCOMPARE(form.mFlgStatus, accepted);
    // The button rows type nothing and end with the checks above; only the boxes have a typed
    // value to find in a field.
    if (accepted && focus == QLatin1String("txtRmtHost"))
        QCOMPARE(form.mHostIP, typed);
    else if (accepted && focus.startsWith(QLatin1String("txt")))
        QCOMPARE(fieldOf(focus), typed.toLongLong());
}

void tst_frmSetEnv::cancelKeepsCallersFields_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QString>("action");
    QTest::newRow("Cancel button") << "txtTimeOut" << "click";
    QTest::newRow("Esc in host box") << "txtRmtHost" << "esc";
    QTest::newRow("Esc in event port box") << "txtEvtRcvPort" << "esc";
    QTest::newRow("Esc on OK button") << "cmdOk" << "esc";
    QTest::newRow("close request from the window system") << "txtRmtPort" << "close";
}

void tst_frmSetEnv::cancelKeepsCallersFields()
{
    QFETCH(QString, focus);
    QFETCH(QString, action);

    frmSetEnv &form = frmSetEnv::instance();
    // Set to true beforehand, so cancelling has to clear it actively.
    form.mFlgStatus = true;
    showWith([&](QDialog *w) {
        // 42 is valid in every box, so if one of the cancelling ways acted as OK, all five fields
        // would change.
        for (QLineEdit *b : w->findChildren<QLineEdit *>())
            b->setText(QStringLiteral("42"));
        QWidget *target = control<QWidget>(w, focus);
        target->setFocus(Qt::TabFocusReason);
        // The last branch closes the QWindow, the way a request from the window system arrives.
        // The dialog shows no close button, but such a request can still come and has to count as
        // Cancel.
        if (action == QLatin1String("click"))
            click(w, "cmdCansel");
        else if (action == QLatin1String("esc"))
            QTest::keyClick(target, Qt::Key_Escape);
        else
            w->windowHandle()->close();
        QVERIFY(!w->isVisible());
    });
    QVERIFY(!form.mFlgStatus);
    QCOMPARE(readFields(), kCaller);
    QCOMPARE(m_beeps, 0);
    QVERIFY(form.window()); // hidden, not unloaded: that is the caller's step
}

void tst_frmSetEnv::secondShowingShowsCallersValues()
{
    frmSetEnv &form = frmSetEnv::instance();
    // The first showing ends with 42 in all the boxes and fields. Anything the form kept from it
    // would show up in the second.
    showWith([](QDialog *w) {
        for (QLineEdit *b : w->findChildren<QLineEdit *>())
            b->setText(QStringLiteral("42"));
        click(w, "cmdOk");
    });
    QVERIFY(form.mFlgStatus);
    // The caller's own order: unload, write the fields, show again. The new window has to take its
    // texts from the fields.
    form.Unload();

    writeFields({QStringLiteral("127.0.0.1"), 1502, -5, 750, 0});
    QStringList shown;
    showWith([&](QDialog *w) {
        for (const char *name : {"txtRmtHost", "txtRmtPort", "txtInterval", "txtTimeOut", "txtEvtRcvPort"})
            shown << box(w, QLatin1String(name))->text();
        click(w, "cmdCansel");
    });
    QCOMPARE(shown, QStringList({"127.0.0.1", "1502", "-5", "750", "0"}));
}

void tst_frmSetEnv::tabOrder()
{
    QStringList visited;
    QStringList selectedOnArrival;
    showWith([&](QDialog *w) {
        QCOMPARE(focusName(), QStringLiteral("txtRmtHost"));
        // Seven stops, five boxes and two buttons, so the seventh Tab must come back to the host
        // box where the round began.
        for (int i = 0; i < 7; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << focusName();
            // The caller's values give every box some text, so an empty selection cannot pass for
            // a full one.
            if (auto *b = qobject_cast<QLineEdit *>(QApplication::focusWidget()))
                selectedOnArrival << (b->selectedText() == b->text() ? "all" : b->selectedText());
        }
        click(w, "cmdCansel");
    });
    // The event port box comes after both buttons, although it stands above them on the dialog.
    QCOMPARE(visited, QStringList({"txtRmtPort", "txtInterval", "txtTimeOut", "cmdOk", "cmdCansel",
                                   "txtEvtRcvPort", "txtRmtHost"}));
    QCOMPARE(selectedOnArrival, QStringList(5, QStringLiteral("all")));
}

// The host box is left out because it has the focus from the start, and the test needs a box that
// gains it by the click.
void tst_frmSetEnv::mouseClickSelectsWholeText_data()
{
    QTest::addColumn<QString>("boxName");
    QTest::newRow("remote port") << "txtRmtPort";
    QTest::newRow("interval (right-aligned)") << "txtInterval";
    QTest::newRow("time-out (right-aligned)") << "txtTimeOut";
    QTest::newRow("event port") << "txtEvtRcvPort";
}

// A press in a box places the cursor; the whole text must still end selected.
void tst_frmSetEnv::mouseClickSelectsWholeText()
{
    QFETCH(QString, boxName);
    showWith([&](QDialog *w) {
        QLineEdit *b = box(w, boxName);
        QVERIFY(!b->hasFocus());
        QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(b->width() / 2, b->height() / 2));
        QCOMPARE(focusName(), boxName);
        // Waits, because the selection may be made in a later turn of the event loop, after the
        // click has placed the cursor. The start is checked separately below.
        QTRY_COMPARE(b->selectedText(), b->text());
        QCOMPARE(b->selectionStart(), 0);
        click(w, "cmdCansel");
    });
}

VELTRA_TEST_MAIN(tst_frmSetEnv)
#include "tst_frmsetenv.moc"
