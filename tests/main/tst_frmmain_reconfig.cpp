#include "guardedtest.h"
#include "windowfixture.h"

#include "formtimer.h"

#include <QDialog>
#include <QHash>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

using namespace windowtest;
using namespace basVELTRA_sample01;

// Settings > Environment through the real settings dialog, over the scripted
// component and the real event receiver on loopback.
class tst_FrmMainReconfig : public QObject
{
    Q_OBJECT

private slots:
    void cancelChangesNothing_data();
    void cancelChangesNothing();
    void okWithUnchangedValuesStillReconnects();
    void okTakesOverNewValues();
    void failingStep_data();
    void failingStep();
};

namespace {

const QStringList kBoxes{"txtRmtHost", "txtRmtPort", "txtInterval", "txtTimeOut", "txtEvtRcvPort"};

// How the operator answers the dialog once it is open, and what the test
// looks at meanwhile.
struct Operator {
    QHash<QString, QString> typed; // box name -> text
    bool ok = true;
    std::function<void()> whileOpen;

    QStringList shown; // the five boxes as the dialog opened
    bool opened = false;
    QObject alive;     // ends a pending answer together with this operator

    // Arms the answer for the next showing; Show() blocks, so it runs from
    // the dialog's own event loop.
    void answerNextShowing(frmSetEnv &settings)
    {
        const auto dialogShown = [&settings] { return settings.window() && settings.window()->isVisible(); };
        whenReady(&alive, dialogShown, [this, &settings] {
            QDialog *dialog = settings.window();
            opened = true;
            for (const QString &name : kBoxes)
                shown << dialog->findChild<QLineEdit *>(name)->text();
            if (whileOpen)
                whileOpen();
            for (auto it = typed.cbegin(); it != typed.cend(); ++it)
                dialog->findChild<QLineEdit *>(it.key())->setText(it.value());
            dialog->findChild<QPushButton *>(ok ? QStringLiteral("cmdOk") : QStringLiteral("cmdCansel"))->click();
        });
        // Never leave a test hanging on a dialog that was not answered.
        QTimer::singleShot(10000, &alive, [&settings] {
            if (QDialog *dialog = settings.window())
                dialog->hide();
        });
    }
};

void choose(Window &w, Operator &op)
{
    op.answerNextShowing(w.settings);
    w.action("mnuSetupEnv")->trigger();
}

runtime::FormTimer *timerOf(const Window &w)
{
    return w.window->findChild<runtime::FormTimer *>(QStringLiteral("tmrDateGet"));
}

bool portIsBound(quint16 port)
{
    QUdpSocket probe;
    return !probe.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress);
}

const QStringList kReconnect{"HostIP(127.0.0.1)", "RemotePort(20010)", "Connect", "InfoText1", "InfoText2",
                             "InfoText3"};

} // namespace

void tst_FrmMainReconfig::cancelChangesNothing_data()
{
    QTest::addColumn<bool>("polling");
    QTest::newRow("polling on") << true;
    QTest::newRow("polling off") << false;
}

void tst_FrmMainReconfig::cancelChangesNothing()
{
    QFETCH(bool, polling);

    const quint16 port = freeUdpPort();
    Window w(port);
    w.load();
    if (polling)
        w.action("mnuSetupTimer")->trigger();
    w.find<QLabel>(QStringLiteral("sbrMain.Panels(1)"))->setText(QStringLiteral("before"));

    Operator op;
    op.ok = false;
    op.typed = {{"txtRmtHost", "127.0.0.1"}, {"txtInterval", "1"}, {"txtEvtRcvPort", "1"}};
    op.whileOpen = [&] {
        QVERIFY(!w.action("mnuSetupTimer")->isChecked());
        QVERIFY(!timerOf(w)->enabled());
    };
    choose(w, op);

    QVERIFY(op.opened);
    QCOMPARE(op.shown, QStringList({"192.168.0.200", "20000", "3", "5000", QString::number(port)}));
    QCOMPARE(w.veltra->calls, QStringList({"TimeOut"}));
    QCOMPARE(gHostIP, QStringLiteral("192.168.0.200"));
    QCOMPARE(gInterval, qint16(3));
    QCOMPARE(gEvtRcvPort, qint32(port));
    QCOMPARE(w.statusLine(), QStringLiteral("before"));
    QCOMPARE(w.settings.window(), nullptr);
    QCOMPARE(w.action("mnuSetupTimer")->isChecked(), polling);
    QCOMPARE(timerOf(w)->enabled(), polling);
    QCOMPARE(timerOf(w)->interval(), polling ? 3000 : 0);

    // The receiver was never closed.
    sendDatagram(port, "after cancel");
    QTRY_COMPARE(w.find<QPlainTextEdit>("Text1")->toPlainText(), QStringLiteral("after cancel"));
}

void tst_FrmMainReconfig::okWithUnchangedValuesStillReconnects()
{
    const quint16 port = freeUdpPort();
    Window w(port);
    w.load();
    w.veltra->answers[QStringLiteral("InfoText1")] = QStringLiteral("unit");
    w.veltra->answers[QStringLiteral("InfoText2")] = QStringLiteral("v1");
    w.veltra->answers[QStringLiteral("InfoText3")] = QString();

    Operator op;
    choose(w, op);

    QVERIFY(op.opened);
    QCOMPARE(w.veltra->calls, QStringList({"TimeOut", "TimeOut(5000)", "HostIP(192.168.0.200)", "RemotePort(20000)",
                                           "Connect", "InfoText1", "InfoText2", "InfoText3"}));
    QCOMPARE(w.statusLine(), QStringLiteral("CONNECT VELTRA   unit  v1  "));
    QCOMPARE(w.settings.window(), nullptr);
    QVERIFY(!w.action("mnuSetupTimer")->isChecked());
    sendDatagram(port, "same port again");
    QTRY_COMPARE(w.find<QPlainTextEdit>("Text1")->toPlainText(), QStringLiteral("same port again"));
}

void tst_FrmMainReconfig::okTakesOverNewValues()
{
    const quint16 oldPort = freeUdpPort();
    Window w(oldPort);
    w.load();
    setIndicatorTexts(w, QStringLiteral("prev"));
    w.action("mnuSetupTimer")->trigger();
    const quint16 newPort = freeUdpPort();
    QVERIFY(newPort != oldPort);
    auto *text1 = w.find<QPlainTextEdit>("Text1");

    Operator op;
    op.typed = {{"txtRmtHost", "127.0.0.1"}, {"txtRmtPort", "20010"}, {"txtInterval", "32"},
                {"txtTimeOut", "3000"}, {"txtEvtRcvPort", QString::number(newPort)}};
    // While the dialog is open the old port still receives.
    op.whileOpen = [&] {
        sendDatagram(oldPort, "to the old port");
        QTRY_COMPARE(text1->toPlainText(), QStringLiteral("to the old port"));
    };
    choose(w, op);

    QVERIFY(op.opened);
    QCOMPARE(w.veltra->calls, QStringList({"TimeOut", "TimeOut(3000)"}) + kReconnect);
    QCOMPARE(gHostIP, QStringLiteral("127.0.0.1"));
    QCOMPARE(gRemotePort, 20010);
    QCOMPARE(gInterval, qint16(32));
    QCOMPARE(gEvtRcvPort, qint32(newPort));
    QCOMPARE(gTimeOut, 5000);
    QCOMPARE(w.veltra->timeOut, 3000);
    QCOMPARE(w.statusLine(), QStringLiteral("CONNECT VELTRA   0  0  0"));
    // Polling is back, with the new interval; the indicators wait for it.
    QVERIFY(w.action("mnuSetupTimer")->isChecked());
    QCOMPARE(timerOf(w)->interval(), 32000);
    QVERIFY(timerOf(w)->enabled());
    QCOMPARE(indicatorTexts(w).count(QStringLiteral("prev")), 42);
    QCOMPARE(text1->toPlainText(), QStringLiteral("to the old port"));

    // Only the confirmed port is bound now.
    QVERIFY(!portIsBound(oldPort));
    sendDatagram(newPort, "to the new port");
    QTRY_COMPARE(text1->toPlainText(), QStringLiteral("to the new port"));

    // The next opening shows the component's time-out, not the start-up one.
    Operator second;
    second.ok = false;
    choose(w, second);
    QCOMPARE(second.shown.value(3), QStringLiteral("3000"));
}

void tst_FrmMainReconfig::failingStep_data()
{
    QTest::addColumn<QString>("failingCall");   // the component call that fails, if any
    QTest::addColumn<bool>("holdNewPort");      // another socket holds the new event port
    QTest::addColumn<QString>("eventPort");     // typed event port; empty: a free one
    QTest::addColumn<QString>("interval");
    QTest::addColumn<bool>("polling");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QStringList>("calls");     // after the time-out get
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("pollingAfter");

    const QString refused = QStringLiteral("エラー：'refused' (10061)");
    QTest::newRow("time-out get") << "TimeOut" << false << "" << "3" << true << false << QStringList() << refused
                                  << true;
    QTest::newRow("time-out put") << "TimeOut(3000)" << false << "" << "3" << true << true
                                  << QStringList({"TimeOut(3000)"}) + kReconnect << refused << true;
    QTest::newRow("host put") << "HostIP(127.0.0.1)" << false << "" << "3" << false << true
                              << QStringList({"TimeOut(3000)"}) + kReconnect << refused << false;
    QTest::newRow("connect refused") << "Connect" << false << "" << "3" << true << true
                                     << QStringList({"TimeOut(3000)", "HostIP(127.0.0.1)", "RemotePort(20010)",
                                                     "Connect"})
                                     << refused << true;
    QTest::newRow("info text") << "InfoText3" << false << "" << "3" << false << true
                               << QStringList({"TimeOut(3000)"}) + kReconnect << refused << false;
    QTest::newRow("port held, reconnect still runs")
        << "" << true << "" << "3" << true << true << QStringList({"TimeOut(3000)"}) + kReconnect
        << "held:10048" << true;
    QTest::newRow("port held, then connect refused: first error stays")
        << "Connect" << true << "" << "3" << false << true
        << QStringList({"TimeOut(3000)", "HostIP(127.0.0.1)", "RemotePort(20010)", "Connect"}) << "held:10048"
        << false;
    QTest::newRow("port out of range") << "" << false << "70000" << "3" << false << true
                                       << QStringList({"TimeOut(3000)"}) + kReconnect
                                       << "エラー：'プロパティの値が不正です。' (380)" << false;
    QTest::newRow("interval 33, polling on") << "" << false << "" << "33" << true << true
                                             << QStringList({"TimeOut(3000)"}) + kReconnect
                                             << "エラー：'オーバーフローしました。' (6)" << false;
    QTest::newRow("interval 33, polling off") << "" << false << "" << "33" << false << true
                                              << QStringList({"TimeOut(3000)"}) + kReconnect
                                              << "CONNECT VELTRA   0  0  0" << false;
    QTest::newRow("interval 0, polling on") << "" << false << "" << "0" << true << true
                                            << QStringList({"TimeOut(3000)"}) + kReconnect
                                            << "CONNECT VELTRA   0  0  0" << true;
}

void tst_FrmMainReconfig::failingStep()
{
    QFETCH(QString, failingCall);
    QFETCH(bool, holdNewPort);
    QFETCH(QString, eventPort);
    QFETCH(QString, interval);
    QFETCH(bool, polling);
    QFETCH(bool, opens);
    QFETCH(QStringList, calls);
    QFETCH(QString, status);
    QFETCH(bool, pollingAfter);

    Window w;
    w.load();
    if (polling)
        w.action("mnuSetupTimer")->trigger();
    if (!failingCall.isEmpty())
        w.veltra->failAt(failingCall, 10061, QStringLiteral("refused"));
    QUdpSocket holder;
    if (holdNewPort) {
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
        eventPort = QString::number(holder.localPort());
    } else if (eventPort.isEmpty()) {
        eventPort = QString::number(freeUdpPort());
    }

    Operator op;
    op.typed = {{"txtRmtHost", "127.0.0.1"}, {"txtRmtPort", "20010"}, {"txtInterval", interval},
                {"txtTimeOut", "3000"}, {"txtEvtRcvPort", eventPort}};
    choose(w, op);

    QCOMPARE(op.opened, opens);
    QCOMPARE(w.veltra->calls, QStringList({"TimeOut"}) + calls);
    if (status.startsWith(QStringLiteral("held:"))) {
        QVERIFY2(w.statusLine().startsWith(QStringLiteral("エラー：'")), qPrintable(w.statusLine()));
        QVERIFY2(w.statusLine().endsWith(QStringLiteral("' (%1)").arg(status.mid(5))), qPrintable(w.statusLine()));
    } else {
        QCOMPARE(w.statusLine(), status);
    }
    QCOMPARE(w.settings.window(), nullptr);
    QCOMPARE(w.action("mnuSetupTimer")->isChecked(), pollingAfter);
    QCOMPARE(timerOf(w)->enabled(), pollingAfter);

    // The confirmed values are taken over even when a later step failed.
    if (opens) {
        QCOMPARE(gHostIP, QStringLiteral("127.0.0.1"));
        QCOMPARE(gInterval, qint16(interval.toShort()));
        QCOMPARE(gEvtRcvPort, eventPort.toInt());
    }
    // The window works on: the next refresh tries the unit again.
    w.veltra->clearFailures();
    w.button("cmdGet")->click();
    QCOMPARE(w.statusLine(), QStringLiteral("CONNECT VELTRA   0  0  0"));
}

VELTRA_TEST_MAIN(tst_FrmMainReconfig)
#include "tst_frmmain_reconfig.moc"
