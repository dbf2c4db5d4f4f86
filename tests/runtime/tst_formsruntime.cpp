#include "callthread.h"
#include "formtimer.h"
#include "guardedtest.h"
#include "modal.h"
#include "mousepointer.h"
#include "numberederror.h"
#include "runtimeerrors.h"
#include "winsock.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

// The platform behaviour our forms layer supplies where Qt differs.
class tst_FormsRuntime : public QObject
{
    Q_OBJECT

private slots:
    void busyPointerIsOneValue();
    void timerZeroIntervalGivesNoTicks();
    void timerNegativeIntervalIsRefused();
    void timerFirstTickAfterOneInterval();
    void timerTicksDoNotPileUp();
    void modalShowReturnsWhenHiddenAndTimersGoOn();
    void modalShowOutlastsMinimising();
    void winsockDeliversWholeDatagrams_data();
    void winsockDeliversWholeDatagrams();
    void winsockDeliversTheLastPendingDatagram();
    void winsockTakesIpv6AndIpv4Alike();
    void winsockRefusesBadOrHeldPorts_data();
    void winsockRefusesBadOrHeldPorts();
    void callThreadKeepsTheEventLoopGoing();
};

void tst_FormsRuntime::busyPointerIsOneValue()
{
    using runtime::MousePointer;
    using runtime::Pointer;
    MousePointer::set(Pointer::Busy);
    MousePointer::set(Pointer::Busy);
    QVERIFY(QGuiApplication::overrideCursor() != nullptr);
    MousePointer::set(Pointer::Default);
    QCOMPARE(MousePointer::current(), Pointer::Default);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    MousePointer::set(Pointer::Default);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void tst_FormsRuntime::timerZeroIntervalGivesNoTicks()
{
    runtime::FormTimer timer;
    QSignalSpy ticks(&timer, &runtime::FormTimer::Timer);
    timer.setInterval(0);
    timer.setEnabled(true);
    QVERIFY(timer.enabled());
    QTest::qWait(200);
    QCOMPARE(ticks.count(), 0);
}

void tst_FormsRuntime::timerNegativeIntervalIsRefused()
{
    runtime::FormTimer timer;
    timer.setInterval(50);
    try {
        timer.setInterval(-1000);
        QFAIL("a negative interval was taken");
    } catch (const NumberedError &e) {
        QCOMPARE(e.number(), runtime::kInvalidPropertyValue);
    }
    QCOMPARE(timer.interval(), 50);
}

void tst_FormsRuntime::timerFirstTickAfterOneInterval()
{
    // Not at once: a timer of half the interval, started with it, runs out
    // first (an order a loaded machine keeps, as both are only late).
    runtime::FormTimer timer;
    QSignalSpy ticks(&timer, &runtime::FormTimer::Timer);
    QTimer half;
    half.setSingleShot(true);
    half.setTimerType(Qt::PreciseTimer);
    QStringList order;
    QObject::connect(&half, &QTimer::timeout, &half, [&order] { order << QStringLiteral("half"); });
    QObject::connect(&timer, &runtime::FormTimer::Timer, &half, [&order] { order << QStringLiteral("tick"); });
    timer.setInterval(150);
    half.start(75);
    timer.setEnabled(true);
    QVERIFY(ticks.wait(10000));
    QCOMPARE(order.first(), QStringLiteral("half"));
    timer.setEnabled(false);
    const int seen = ticks.count();
    QTest::qWait(300);
    QCOMPARE(ticks.count(), seen);
}

void tst_FormsRuntime::timerTicksDoNotPileUp()
{
    // A handler that blocks for many intervals is followed by one tick, not
    // by one for every interval that passed meanwhile.
    runtime::FormTimer timer;
    int ticks = 0;
    connect(&timer, &runtime::FormTimer::Timer, this, [&] {
        if (++ticks == 1)
            QThread::msleep(500);
    });
    timer.setInterval(50);
    timer.setEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 1, 30000);
    // Ten intervals passed inside the first tick; whatever they left waiting
    // is delivered in the next pass of the event loop: at most a catch-up
    // tick and a regular one, not one per interval missed. One pass, not a
    // wall-clock wait, which a loaded machine could stretch over more
    // intervals.
    QCoreApplication::processEvents();
    timer.setEnabled(false);
    QVERIFY2(ticks <= 3, qPrintable(QString::number(ticks)));
}

void tst_FormsRuntime::modalShowReturnsWhenHiddenAndTimersGoOn()
{
    QWidget window;
    runtime::FormTimer timer;
    int ticks = 0;
    connect(&timer, &runtime::FormTimer::Timer, this, [&] { ++ticks; });
    timer.setInterval(20);
    timer.setEnabled(true);
    QTimer::singleShot(300, &window, &QWidget::hide);
    runtime::showModal(&window);
    QVERIFY(!window.isVisible());
    QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
}

void tst_FormsRuntime::modalShowOutlastsMinimising()
{
    // Minimised is still shown: the caller must not go on as if the window
    // had been closed.
    QWidget window;
    bool hiddenByProgram = false;
    QTimer::singleShot(100, &window, [&] { window.setWindowState(Qt::WindowMinimized); });
    QTimer::singleShot(400, &window, [&] {
        hiddenByProgram = true;
        window.hide();
    });
    runtime::showModal(&window);
    QVERIFY(hiddenByProgram);
}

void tst_FormsRuntime::winsockDeliversWholeDatagrams_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("text");

    QTest::newRow("ascii") << QByteArray("DI03 ON CNT=12") << QStringLiteral("DI03 ON CNT=12");
    QTest::newRow("utf-8") << QStringLiteral("接点 ON").toUtf8() << QStringLiteral("接点 ON");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("nul inside") << QByteArray("a\0b", 3) << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b"));
    QTest::newRow("invalid bytes") << QByteArray("\xff\xfe" "ok") << (QString(QChar::ReplacementCharacter) + QChar::ReplacementCharacter + QStringLiteral("ok"));
    QTest::newRow("largest") << QByteArray(65507, 'x') << QString(65507, QLatin1Char('x'));
}

void tst_FormsRuntime::winsockDeliversWholeDatagrams()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, text);

    runtime::Winsock winsock;
    winsock.Protocol(runtime::Winsock::kProtocolUdp);
    winsock.Bind(0);
    QString received;
    qint32 bytes = -1;
    connect(&winsock, &runtime::Winsock::DataArrival, this, [&](qint32 n) {
        bytes = n;
        winsock.GetData(received);
    });
    QUdpSocket sender;
    QCOMPARE(sender.writeDatagram(datagram, QHostAddress::LocalHost, winsock.localPort()), qint64(datagram.size()));
    QTRY_COMPARE(bytes, qint32(datagram.size()));
    QCOMPARE(received, text);
}

void tst_FormsRuntime::winsockDeliversTheLastPendingDatagram()
{
    runtime::Winsock winsock;
    winsock.Bind(0);
    QStringList received;
    connect(&winsock, &runtime::Winsock::DataArrival, this, [&](qint32) {
        QString data;
        winsock.GetData(data);
        received << data;
    });
    // Three datagrams waiting at once: each would replace the one before,
    // so the turn that reads them delivers the last alone.
    QUdpSocket sender;
    for (const char *text : {"one", "two", "three"})
        sender.writeDatagram(QByteArray(text), QHostAddress::LocalHost, winsock.localPort());
    QTRY_COMPARE(received, QStringList({"three"}));
    // Nothing of the first two is left behind to come later.
    sender.writeDatagram(QByteArray("four"), QHostAddress::LocalHost, winsock.localPort());
    QTRY_COMPARE(received, QStringList({"three", "four"}));
}

void tst_FormsRuntime::winsockTakesIpv6AndIpv4Alike()
{
    runtime::Winsock winsock;
    winsock.Bind(0);
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHostIPv6, 0))
        QSKIP("this machine has no IPv6 loopback (::1)");
    QStringList received;
    connect(&winsock, &runtime::Winsock::DataArrival, this, [&](qint32) {
        QString data;
        winsock.GetData(data);
        received << data;
    });
    probe.writeDatagram(QByteArray("DI01 ON CNT=1"), QHostAddress::LocalHostIPv6, winsock.localPort());
    QTRY_COMPARE(received, QStringList({"DI01 ON CNT=1"}));
    QUdpSocket ipv4;
    ipv4.writeDatagram(QByteArray("DI01 OFF CNT=1"), QHostAddress::LocalHost, winsock.localPort());
    QTRY_COMPARE(received, QStringList({"DI01 ON CNT=1", "DI01 OFF CNT=1"}));
}

void tst_FormsRuntime::winsockRefusesBadOrHeldPorts_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("held");
    QTest::addColumn<int>("err");

    QTest::newRow("held by another socket") << 0 << true << 10048;
    QTest::newRow("above 65535") << 65536 << false << runtime::kInvalidPropertyValue;
    QTest::newRow("negative") << -1 << false << runtime::kInvalidPropertyValue;
}

void tst_FormsRuntime::winsockRefusesBadOrHeldPorts()
{
    QFETCH(int, port);
    QFETCH(bool, held);
    QFETCH(int, err);

    QUdpSocket holder;
    if (held) {
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0));
        port = holder.localPort();
    }
    runtime::Winsock winsock;
    try {
        winsock.Bind(port);
        QFAIL("the bind was taken");
    } catch (const NumberedError &e) {
        QCOMPARE(e.number(), err);
        QVERIFY(!e.description().isEmpty());
    }
    QVERIFY(!winsock.isBound());
    // The control stays usable: a free port binds afterwards.
    winsock.Bind(0);
    QVERIFY(winsock.isBound());
}

void tst_FormsRuntime::callThreadKeepsTheEventLoopGoing()
{
    runtime::CallThread calls;
    // The call waits for something only the caller's event loop can do: a
    // timer that fires while the call is pending.
    std::atomic<bool> timerFired{false};
    QTimer::singleShot(10, this, [&] { timerFired = true; });
    const auto caller = QThread::currentThread();
    const QThread *where = nullptr;
    const bool sawTimer = calls.run([&] {
        where = QThread::currentThread();
        for (int i = 0; i < 5000 && !timerFired; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return bool(timerFired);
    });
    QVERIFY(sawTimer);
    QVERIFY(where != caller);

    // A call's error reaches its caller as it was thrown; a call that cannot
    // wait is made where the caller is.
    try {
        calls.run([] { throw runtime::overflowError(); });
        QFAIL("no error");
    } catch (const NumberedError &error) {
        QCOMPARE(error.number(), runtime::kOverflow);
    }
    QCOMPARE(calls.run([] { return QThread::currentThread(); }, false), caller);

    // Abandoned while pending: the wait ends at once, and so does every later call.
    QTimer::singleShot(10, this, [&] { calls.abandon(); });
    // What an abandoned call uses outlives its caller.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    QVERIFY_THROWS_EXCEPTION(runtime::CallAbandoned, calls.run([release] {
        while (!*release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    *release = true;
    QVERIFY_THROWS_EXCEPTION(runtime::CallAbandoned, calls.run([] {}, false));
}

VELTRA_TEST_MAIN(tst_FormsRuntime)
#include "tst_formsruntime.moc"
