/*
 * Runs the main window and the real Modbus component against a simulated unit over loopback, so
 * that clicks, time-outs, reconnection and event datagrams take their real path. For each test
 * init() starts a fresh simulator, fills the global settings from it and loads a new window;
 * cleanup() takes them down in reverse. A test sets the simulator's state, clicks a button and
 * reads the labels. A click returns only when its call has ended, yet the event loop keeps running
 * meanwhile, and the later tests build on that.
 */
#include "frmmain.h"
#include "deviceerrors.h"
#include "frmsetenv.h"
#include "globals.h"
#include "guardedtest.h"
#include "modbusveltra.h"
#include "mousepointer.h"
#include "programend.h"
#include "unitsimulator.h"

#include <QAction>
#include <QCloseEvent>
#include <QTimer>
#include <QWindow>
#include <QHostAddress>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUdpSocket>

#include <chrono>
#include <memory>

// The main window with the real component against the in-process simulator
// on 127.0.0.1.
class tst_FrmMainUnit : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void refreshShowsUnitState();
    void outputCommandsSwitchTheUnit();
    void silentUnitGivesTimeOutError();
    void restartedUnitAnswersNextRefresh();
    void unitEventShowsInEventBox();
    void windowAnswersWhileTheFirstFailingCallIsPending();
    void pendingCallIsAbandonedByEnding_data();
    void pendingCallIsAbandonedByEnding();

private:
    // Milliseconds a call waits for a silent unit. It has to stay well above the 20 ms after which
    // windowAnswersWhileTheFirstFailingCallIsPending() sends its datagram, or the call would be
    // over before that arrives.
    static constexpr qint32 kTimeOut = 300;

    QLabel *label(const QString &name) const { return m_window->findChild<QLabel *>(name); }
    QPushButton *button(const QString &name) const { return m_window->findChild<QPushButton *>(name); }
    QString statusLine() const { return label(QStringLiteral("sbrMain.Panels(1)"))->text(); }
    QString connectionLine() const
    {
        return QStringLiteral("CONNECT VELTRA   127.0.0.1  %1  VELTRA VX-1610 1.00").arg(m_sim->port());
    }
    // Clicks 状態取得 until a refresh shows the connection line again.
    bool refreshesAgain()
    {
        // Each poll is a whole refresh, and a failed one only leaves its error on the status line.
        // Between polls qWaitFor handles events; after 5 s it gives up and returns false.
        return QTest::qWaitFor([this] {
            button(QStringLiteral("cmdGet"))->click();
            return statusLine() == connectionLine();
        }, 5000);
    }

    // The window again, over a component with the given time-out.
    void rebuild(qint32 timeOut)
    {
        // The old window goes first, since both listen on the same gEvtRcvPort.
        m_window.reset();
        basVELTRA_sample01::gTimeOut = timeOut;
        m_window = std::make_unique<frmMain>(std::make_unique<VELTRALib::ModbusVeltra>(), *m_settings);
        m_window->Load();
    }

    std::unique_ptr<UnitSimulator> m_sim;
    std::unique_ptr<frmSetEnv> m_settings;
    std::unique_ptr<frmMain> m_window;
    quint16 m_eventPort = 0;
};

void tst_FrmMainUnit::init()
{
    m_sim = std::make_unique<UnitSimulator>();
    QString error;
    QVERIFY2(m_sim->start(&error), qPrintable(error));

    {
        // Binding to port 0 lets the system pick a free port. The probe closes at the end of this
        // block, which frees the number for the window to bind.
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress::AnyIPv4, 0));
        m_eventPort = probe.localPort();
    }
    using namespace basVELTRA_sample01;
    gHostIP = QStringLiteral("127.0.0.1");
    gRemotePort = m_sim->port();
    gInterval = 3;
    gTimeOut = kTimeOut;
    gEvtRcvPort = m_eventPort;
    m_settings = std::make_unique<frmSetEnv>();
    auto component = std::make_unique<VELTRALib::ModbusVeltra>();
    // Short reconnect delays let refreshesAgain() succeed well within its 5 s. This has to come
    // before the move below, which leaves component empty.
    component->setBackoff({std::chrono::milliseconds(10), std::chrono::milliseconds(40), 0.2});
    m_window = std::make_unique<frmMain>(std::move(component), *m_settings);
    m_window->Load();
    QCOMPARE(statusLine(), QString());
}

void tst_FrmMainUnit::cleanup()
{
    // The window owns the component and was built on the settings, so it goes while the settings
    // and the simulator still exist.
    m_window.reset();
    m_settings.reset();
    m_sim.reset();
}

void tst_FrmMainUnit::refreshShowsUnitState()
{
    // The simulator counts channels from 1, the labels from 0: input 3 shows in lblDiVal(2),
    // counter 16 in lblDiCnt(15), relay 2 in lblDoVal(1).
    m_sim->setInput(3, true);
    m_sim->setInput(16, true);
    m_sim->setCounter(2, -5);
    m_sim->setCounter(16, 2147483647);
    m_sim->setRelay(2, true);
    m_sim->setTr(1, true);

    button(QStringLiteral("cmdGet"))->click();

    QCOMPARE(statusLine(), connectionLine());
    QStringList inputs;
    for (int i = 0; i < 16; ++i)
        inputs << label(QStringLiteral("lblDiVal(%1)").arg(i))->text();
    QStringList expected(16, QStringLiteral("OFF"));
    expected[2] = expected[15] = QStringLiteral("ON");
    QCOMPARE(inputs, expected);
    QCOMPARE(label(QStringLiteral("lblDiCnt(1)"))->text(), QStringLiteral("-5"));
    QCOMPARE(label(QStringLiteral("lblDiCnt(15)"))->text(), QStringLiteral("2147483647"));
    QCOMPARE(label(QStringLiteral("lblDiCnt(0)"))->text(), QStringLiteral("0"));
    QCOMPARE(label(QStringLiteral("lblDoVal(1)"))->text(), QStringLiteral("ON"));
    QCOMPARE(label(QStringLiteral("lblDoVal(0)"))->text(), QStringLiteral("OFF"));
    QCOMPARE(label(QStringLiteral("lblDo2Val(0)"))->text(), QStringLiteral("ON"));
    QCOMPARE(label(QStringLiteral("lblDo2Val(1)"))->text(), QStringLiteral("OFF"));
}

void tst_FrmMainUnit::outputCommandsSwitchTheUnit()
{
    button(QStringLiteral("cmdDoOn(2)"))->click();
    QVERIFY(m_sim->relay(3));
    QCOMPARE(label(QStringLiteral("lblDoVal(2)"))->text(), QStringLiteral("ON"));
    QCOMPARE(label(QStringLiteral("lblDoVal(3)"))->text(), QStringLiteral("OFF"));
    // Still blank, as no refresh has run: a relay command rewrites the relay labels, including
    // lblDoVal(3) above, but not these.
    QCOMPARE(label(QStringLiteral("lblDo2Val(0)"))->text(), QString());

    button(QStringLiteral("cmdDoOff(2)"))->click();
    QVERIFY(!m_sim->relay(3));
    QCOMPARE(label(QStringLiteral("lblDoVal(2)"))->text(), QStringLiteral("OFF"));

    // A label shows what the unit reports, not what was asked for.
    m_sim->setTrRefuses(2, true);
    button(QStringLiteral("cmdDo2On(1)"))->click();
    QVERIFY(!m_sim->tr(2));
    QCOMPARE(label(QStringLiteral("lblDo2Val(1)"))->text(), QStringLiteral("OFF"));
    QCOMPARE(statusLine(), QString());
}

void tst_FrmMainUnit::silentUnitGivesTimeOutError()
{
    // Opens the link first, so the silence below strikes a connection that has already worked.
    button(QStringLiteral("cmdGet"))->click();
    QCOMPARE(statusLine(), connectionLine());

    m_sim->setSilent(true);
    button(QStringLiteral("cmdGet"))->click();
    // The click came back while the unit is still silent, with the error
    // that says the component's own time-out ended the wait (how long that
    // takes is measured by bench_responsiveness, dead unit "silent").
    QVERIFY2(statusLine().startsWith(QStringLiteral("エラー：'")), qPrintable(statusLine()));
    QVERIFY2(statusLine().endsWith(QStringLiteral("(%1)").arg(qint32(VELTRALib::DeviceError::TimedOut))),
             qPrintable(statusLine()));
    QVERIFY(button(QStringLiteral("cmdGet"))->isEnabled());
    QCOMPARE(runtime::MousePointer::current(), runtime::Pointer::Default);

    // The link is down: the refresh fails at once until the component has
    // reconnected by itself, then it simply works.
    m_sim->setSilent(false);
    QVERIFY(refreshesAgain());
}

void tst_FrmMainUnit::restartedUnitAnswersNextRefresh()
{
    button(QStringLiteral("cmdGet"))->click();
    QCOMPARE(statusLine(), connectionLine());

    m_sim->stop();
    button(QStringLiteral("cmdDoOn(0)"))->click();
    QVERIFY2(statusLine().startsWith(QStringLiteral("エラー：'")), qPrintable(statusLine()));

    // The unit has to come back on the port init() stored in gRemotePort, as the window is told of
    // no other.
    QVERIFY(m_sim->start());
    // Set only after the restart, so ON in lblDoVal(7) cannot be left over from the first refresh.
    m_sim->setRelay(8, true);
    QVERIFY(refreshesAgain());
    QCOMPARE(label(QStringLiteral("lblDoVal(7)"))->text(), QStringLiteral("ON"));
}

void tst_FrmMainUnit::unitEventShowsInEventBox()
{
    m_sim->setEventTarget(QStringLiteral("127.0.0.1"), m_eventPort);
    // Switching the input on counts one more, so 11 set here becomes CNT=12 in the event. The
    // other order would report a different count.
    m_sim->setCounter(3, 11);
    m_sim->setInput(3, true);
    auto *text1 = m_window->findChild<QPlainTextEdit *>(QStringLiteral("Text1"));
    QTRY_COMPARE(text1->toPlainText(), QStringLiteral("DI03 ON CNT=12"));
}

void tst_FrmMainUnit::windowAnswersWhileTheFirstFailingCallIsPending()
{
    // The unit accepts and never answers: the first refresh waits out the
    // time-out, and the window goes on meanwhile.
    m_sim->setSilent(true);
    auto *text1 = m_window->findChild<QPlainTextEdit *>(QStringLiteral("Text1"));
    QStringList seen;
    connect(text1, &QPlainTextEdit::textChanged, this,
            [&] { seen << QStringLiteral("datagram, status line '%1'").arg(statusLine()); });
    // Armed before the click, because it has to fire while the click is still waiting for the
    // unit.
    QTimer::singleShot(20, this, [&] {
        seen << QStringLiteral("timer, status line '%1'").arg(statusLine());
        QUdpSocket sender;
        sender.writeDatagram("DI01 ON CNT=1", QHostAddress::LocalHost, m_eventPort);
    });
    button(QStringLiteral("cmdGet"))->click();

    // Both entries carry an empty status line, so both came before the error was written. A
    // blocked window would have left the list empty here, with the timer still waiting.
    QCOMPARE(seen, QStringList({"timer, status line ''", "datagram, status line ''"}));
    QCOMPARE(text1->toPlainText(), QStringLiteral("DI01 ON CNT=1"));
    QVERIFY2(statusLine().startsWith(QStringLiteral("エラー：'")), qPrintable(statusLine()));
    QVERIFY(button(QStringLiteral("cmdGet"))->isEnabled());
    QCOMPARE(runtime::MousePointer::current(), runtime::Pointer::Default);
}

void tst_FrmMainUnit::pendingCallIsAbandonedByEnding_data()
{
    QTest::addColumn<bool>("exit");
    QTest::newRow("File > Exit") << true;
    QTest::newRow("title bar's close") << false;
}

void tst_FrmMainUnit::pendingCallIsAbandonedByEnding()
{
    QFETCH(bool, exit);
    // A time-out far beyond the half second a close waits for the call.
    rebuild(30000);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_sim->setSilent(true);
    QList<int> ended;
    runtime::setEndHook([&](int status) { ended << status; });
    QTimer::singleShot(20, this, [&] {
        // The close event is posted to the native window, as one from the title bar would arrive,
        // and not sent by a direct close(). The event queue takes ownership of it.
        if (exit)
            m_window->findChild<QAction *>(QStringLiteral("mnuFileEnd"))->trigger();
        else
            QCoreApplication::postEvent(m_window->windowHandle(), new QCloseEvent);
    });
    button(QStringLiteral("cmdGet"))->click();
    // The hook refers to the local list, so it is removed before the first comparison that could
    // leave the function early.
    runtime::setEndHook({});

    // The refresh went no further: no error line of a time-out, no indicator.
    QCOMPARE(statusLine(), QString());
    QCOMPARE(label(QStringLiteral("lblDiVal(0)"))->text(), QString());
    // Exit must report status 0 exactly once. The title bar's close is judged by the window
    // disappearing, which may come after the click has returned, hence the polling.
    if (exit)
        QCOMPARE(ended, QList<int>({0}));
    else
        QTRY_VERIFY(!m_window->isVisible());
}

VELTRA_TEST_MAIN(tst_FrmMainUnit)
#include "tst_frmmain_unit.moc"
