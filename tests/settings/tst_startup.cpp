/*
 * Drives Main from start to return and checks the settings dialog, the stored globals and the main
 * window on the way. Main blocks, so each test first queues its actions on timers, which fire
 * inside the event loops that Main runs, and compares the results once Main returns. A counting
 * factory shows whether and when the device component was made. The tests do not reset the
 * globals, so the cancel rows, which expect initial values, have to run before the OK test.
 */
#include "fakeveltra.h"
#include "feedback.h"
#include "frmmain.h"
#include "frmsetenv.h"
#include "globals.h"
#include "guardedtest.h"
#include "loopbackudp.h"
#include "programend.h"
#include "startup.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace basVELTRA_sample01;

namespace {

QLineEdit *box(QDialog *w, const char *name)
{
    return w->findChild<QLineEdit *>(QLatin1String(name));
}

frmMain *visibleMainWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *m = qobject_cast<frmMain *>(w); m && m->isVisible())
            return m;
    }
    return nullptr;
}

// Answers the settings dialog that Main shows, from inside its modal loop. A
// dialog still open after the script is hidden, so a fault cannot hang the run.
void answerDialog(const std::function<void(QDialog *)> &script)
{
    // A zero timer cannot fire until an event loop runs, so the call has to come before Main. The
    // script is captured by value because answerDialog has returned by then.
    QTimer::singleShot(0, [script] {
        QDialog *w = frmSetEnv::instance().window();
        if (w && QTest::qWaitForWindowActive(w))
            script(w);
        else
            QTest::qFail("Main showed no settings dialog", __FILE__, __LINE__);
        if (w && w->isVisible())
            w->hide();
    });
}

} // namespace

class tst_Startup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cancelEndsBeforeAnyOtherWindow_data();
    void cancelEndsBeforeAnyOtherWindow();
    void okStoresGlobalsThenShowsMainWindow();

private:
    int m_factoryCalls = 0;
    ComponentFactory m_factory;
};

// Without command-line arguments each test function runs in a qExec of its own on this one object,
// so this and cleanupTestCase run around each of them, and m_factoryCalls carries over until a
// test resets it.
void tst_Startup::initTestCase()
{
    m_factory = [this] {
        ++m_factoryCalls;
        return std::make_unique<FakeVeltra>();
    };
    runtime::setBeepHook([] {});
    runtime::setEndHook([](int) {});
}

void tst_Startup::cleanupTestCase()
{
    frmSetEnv::instance().Unload();
    runtime::setBeepHook({});
    runtime::setEndHook({});
}

void tst_Startup::cancelEndsBeforeAnyOtherWindow_data()
{
    QTest::addColumn<bool>("byEsc");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("Esc") << true;
}

void tst_Startup::cancelEndsBeforeAnyOtherWindow()
{
    QFETCH(bool, byEsc);
    m_factoryCalls = 0;
    QStringList offered;
    QString hostSelection;
    answerDialog([&](QDialog *w) {
        for (const char *name : {"txtRmtHost", "txtRmtPort", "txtInterval", "txtTimeOut", "txtEvtRcvPort"})
            offered << box(w, name)->text();
        // hostSelection stays empty unless the host box has the focus, so one comparison below
        // checks both the focus and the selected text.
        if (QApplication::focusWidget() == box(w, "txtRmtHost"))
            hostSelection = box(w, "txtRmtHost")->selectedText();
        // An edit made before cancelling: had it been stored, gHostIP would not be empty below.
        box(w, "txtRmtHost")->setText(QStringLiteral("127.0.0.1"));
        if (byEsc)
            QTest::keyClick(w, Qt::Key_Escape);
        else
            QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("cmdCansel")), Qt::LeftButton);
    });

    QCOMPARE(Main(m_factory), 0);
    QCOMPARE(offered, QStringList({"192.168.0.200", "20000", "3", "5000", "20001"}));
    QCOMPARE(hostSelection, QStringLiteral("192.168.0.200"));
    QCOMPARE(m_factoryCalls, 0);
    QVERIFY(!frmSetEnv::instance().window());
    // Nothing is stored.
    QVERIFY(gHostIP.isEmpty());
    QCOMPARE(gRemotePort, 0);
    QCOMPARE(gInterval, qint16(0));
    QCOMPARE(gTimeOut, 0);
    QCOMPARE(gEvtRcvPort, 0);
}

void tst_Startup::okStoresGlobalsThenShowsMainWindow()
{
    m_factoryCalls = 0;
    // A free event port, so that the main window's load binds it for real.
    const quint16 eventPort = testsupport::freeUdpPort();
    answerDialog([eventPort](QDialog *w) {
        box(w, "txtRmtHost")->setText(QStringLiteral("127.0.0.1"));
        box(w, "txtRmtPort")->setText(QStringLiteral("1502"));
        // gInterval is a qint16 and is expected to hold 2 for this text, so the half is not
        // rounded up to 3.
        box(w, "txtInterval")->setText(QStringLiteral("2.5"));
        box(w, "txtTimeOut")->setText(QStringLiteral("750"));
        box(w, "txtEvtRcvPort")->setText(QString::number(eventPort));
        QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("cmdOk")), Qt::LeftButton);
    });

    // What holds while the main window is up, then its close ends Main.
    bool sawMainWindow = false;
    bool dialogUnloaded = false;
    int factoryCallsThen = -1;
    // Differs from the expected empty text, so a label that is not found fails the comparison.
    QString statusLine = QStringLiteral("not read");
    QTimer poll;
    QElapsedTimer waited;
    waited.start();
    connect(&poll, &QTimer::timeout, this, [&] {
        frmMain *m = visibleMainWindow();
        // Ticks that come while the dialog is still open find no main window and return. After
        // 10000 ms the polling gives up and sawMainWindow stays false.
        if (!m) {
            if (waited.elapsed() > 10000)
                poll.stop();
            return;
        }
        poll.stop();
        sawMainWindow = true;
        // Sampled before close(), to show that the dialog was gone and the component made while
        // the main window was up.
        dialogUnloaded = !frmSetEnv::instance().window();
        factoryCallsThen = m_factoryCalls;
        if (const QLabel *panel = m->findChild<QLabel *>(QStringLiteral("sbrMain.Panels(1)")))
            statusLine = panel->text();
        m->close();
    });
    poll.start(20);

    QCOMPARE(Main(m_factory), 0);
    QVERIFY(sawMainWindow);
    QVERIFY(dialogUnloaded);
    QCOMPARE(factoryCallsThen, 1);
    // The load went through: no error line, the event port was bound.
    QCOMPARE(statusLine, QString());
    QCOMPARE(gHostIP, QStringLiteral("127.0.0.1"));
    QCOMPARE(gRemotePort, 1502);
    QCOMPARE(gInterval, qint16(2));
    QCOMPARE(gTimeOut, 750);
    QCOMPARE(gEvtRcvPort, qint32(eventPort));
    QVERIFY(!visibleMainWindow());
}

VELTRA_TEST_MAIN(tst_Startup)
#include "tst_startup.moc"
