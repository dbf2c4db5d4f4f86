// The epoll event dispatcher as the main thread's: posted events from other
// threads, timers, socket notifiers and Qt's networking on top of them. The
// bridge's own tests run the whole bridge on it as well.

#include "epolldispatcher.h"
#include "guardedtest.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace {

// Passes of the loop over a stretch in which nothing is due but the timer
// that ends it: a few when the loop sleeps, thousands when it spins.
int passesWhileIdle(int ms)
{
    int passes = 0;
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    const QMetaObject::Connection counting =
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { ++passes; });
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(counting);
    return passes;
}

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    void closeEnd(int i)
    {
        ::close(fd[i]);
        fd[i] = -1;
    }
};

char drain(int fd)
{
    char c = 0;
    while (::read(fd, &c, 1) > 0) {
    }
    return c;
}

} // namespace

class tst_EpollDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void postedEventsFromOtherThreads();
    void exitFromAnotherThread();
    void timers();
    void timerStoppedByAnEarlierOne();
    void timerNotReenteredByItsOwnLoop();
    void notifiers();
    void notifierDisabledByAnEarlierOneIsNotActivated();
    void hangUpReachesAWriteOnlyWatch();
    void descriptorClosedWhileWatchedAndGivenOutAgain();
    void excludedNotifiersDoNotEndTheWait();
    void tcpAndUdp();
};

void tst_EpollDispatcher::initTestCase()
{
    QVERIFY(qobject_cast<process::EpollDispatcher *>(QAbstractEventDispatcher::instance()));
}

void tst_EpollDispatcher::postedEventsFromOtherThreads()
{
    // Four threads post as fast as they can: every call arrives, and once
    // they are through, the loop sleeps again (a wake-up left unread in the
    // kernel would keep it spinning).
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    int arrived = 0;
    QObject receiver;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(QThread::create([&receiver, &arrived] {
            for (int i = 0; i < kEach; ++i)
                QMetaObject::invokeMethod(&receiver, [&arrived] { ++arrived; }, Qt::QueuedConnection);
        }));
        threads.back()->start();
    }
    QTRY_COMPARE(arrived, kThreads * kEach);
    for (auto &thread : threads)
        QVERIFY(thread->wait(10000));
    QVERIFY2(passesWhileIdle(300) < 50, "the loop spins after the wake-ups");
}

void tst_EpollDispatcher::exitFromAnotherThread()
{
    // No timer and no socket in the loop: only the other thread's exit ends it.
    QEventLoop loop;
    std::unique_ptr<QThread> thread(QThread::create([&loop] {
        QThread::msleep(50);
        loop.exit(7);
    }));
    thread->start();
    QCOMPARE(loop.exec(), 7);
    QVERIFY(thread->wait(10000));
}

void tst_EpollDispatcher::timers()
{
    QTimer single;
    single.setSingleShot(true);
    int singleFired = 0;
    connect(&single, &QTimer::timeout, [&] { ++singleFired; });
    single.start(40);
    QVERIFY(single.remainingTime() > 0 && single.remainingTime() <= 40);

    QTimer repeating;
    repeating.setTimerType(Qt::PreciseTimer);
    int repeats = 0;
    connect(&repeating, &QTimer::timeout, [&] { ++repeats; });
    QElapsedTimer clock;
    clock.start();
    repeating.start(10);

    int zeroFired = 0;
    QTimer::singleShot(0, [&] { ++zeroFired; });
    QTRY_VERIFY(repeats >= 10);
    // Never early: ten periods of 10 ms have passed by the tenth.
    QVERIFY(clock.elapsed() >= 100);
    QTRY_COMPARE(singleFired, 1);
    QCOMPARE(zeroFired, 1);
    QVERIFY(!single.isActive());
    QCOMPARE(single.remainingTime(), -1);

    // A timer's object gone takes its timers with it.
    auto *owner = new QObject;
    const int id = owner->startTimer(5);
    QCOMPARE(QAbstractEventDispatcher::instance()->registeredTimers(owner).size(), 1);
    QCOMPARE(QAbstractEventDispatcher::instance()->registeredTimers(owner).first().timerId, id);
    delete owner;
    QCOMPARE(QAbstractEventDispatcher::instance()->remainingTime(id), -1);
}

void tst_EpollDispatcher::timerStoppedByAnEarlierOne()
{
    // Both due when the loop next looks; the one due first stops the other,
    // which then must not fire.
    QTimer first;
    QTimer second;
    first.setSingleShot(true);
    second.setSingleShot(true);
    int secondFired = 0;
    connect(&first, &QTimer::timeout, [&] { second.stop(); });
    connect(&second, &QTimer::timeout, [&] { ++secondFired; });
    first.start(20);
    second.start(25);
    QThread::msleep(40);
    QTRY_VERIFY(!first.isActive());
    passesWhileIdle(50);
    QCOMPARE(secondFired, 0);
}

void tst_EpollDispatcher::timerNotReenteredByItsOwnLoop()
{
    QTimer timer;
    int depth = 0;
    int deepest = 0;
    int fired = 0;
    connect(&timer, &QTimer::timeout, [&] {
        ++fired;
        deepest = std::max(deepest, ++depth);
        if (fired == 1) {
            QEventLoop inner;
            QTimer::singleShot(60, &inner, &QEventLoop::quit);
            inner.exec();
        }
        --depth;
    });
    timer.start(5);
    QTRY_VERIFY(fired >= 3);
    QCOMPARE(deepest, 1);
}

void tst_EpollDispatcher::notifiers()
{
    SocketPair pair;
    QVERIFY(pair.fd[0] >= 0);
    QSocketNotifier readable(pair.fd[0], QSocketNotifier::Read);
    int reads = 0;
    connect(&readable, &QSocketNotifier::activated, [&] {
        drain(pair.fd[0]);
        ++reads;
    });
    QVERIFY(passesWhileIdle(50) < 20);
    QCOMPARE(reads, 0);
    QCOMPARE(::write(pair.fd[1], "x", 1), 1);
    QTRY_COMPARE(reads, 1);

    // Disabled, then enabled again: only what comes while enabled counts.
    readable.setEnabled(false);
    QCOMPARE(::write(pair.fd[1], "y", 1), 1);
    passesWhileIdle(30);
    QCOMPARE(reads, 1);
    readable.setEnabled(true);
    QTRY_COMPARE(reads, 2);

    // Read and write on one descriptor; the write notifier deletes itself.
    auto *writable = new QSocketNotifier(pair.fd[0], QSocketNotifier::Write);
    QPointer<QSocketNotifier> alive(writable);
    connect(writable, &QSocketNotifier::activated, writable, [writable] { delete writable; });
    QTRY_VERIFY(!alive);
    QCOMPARE(::write(pair.fd[1], "z", 1), 1);
    QTRY_COMPARE(reads, 3);
}

void tst_EpollDispatcher::notifierDisabledByAnEarlierOneIsNotActivated()
{
    SocketPair a;
    SocketPair b;
    QSocketNotifier first(a.fd[0], QSocketNotifier::Read);
    QSocketNotifier second(b.fd[0], QSocketNotifier::Read);
    int activations = 0;
    // Whichever comes first switches the other off (as a handler that closes
    // a second connection would).
    connect(&first, &QSocketNotifier::activated, [&] {
        ++activations;
        drain(a.fd[0]);
        second.setEnabled(false);
    });
    connect(&second, &QSocketNotifier::activated, [&] {
        ++activations;
        drain(b.fd[0]);
        first.setEnabled(false);
    });
    // Both ready before the loop looks, so one wait reports both.
    QCOMPARE(::write(a.fd[1], "a", 1), 1);
    QCOMPARE(::write(b.fd[1], "b", 1), 1);
    QTRY_VERIFY(activations > 0);
    passesWhileIdle(50);
    QCOMPARE(activations, 1);
}

void tst_EpollDispatcher::hangUpReachesAWriteOnlyWatch()
{
    // Only a write notifier, the socket's buffer full so it does not fire
    // for room: the peer's close must still reach it, and once it is
    // switched off the loop sleeps.
    SocketPair pair;
    char block[4096] = {};
    while (::write(pair.fd[0], block, sizeof block) > 0) {
    }
    QSocketNotifier writable(pair.fd[0], QSocketNotifier::Write);
    int activations = 0;
    connect(&writable, &QSocketNotifier::activated, [&] {
        ++activations;
        writable.setEnabled(false);
    });
    QVERIFY(passesWhileIdle(50) < 20);
    QCOMPARE(activations, 0);
    pair.closeEnd(1);
    QTRY_COMPARE(activations, 1);
    QVERIFY2(passesWhileIdle(100) < 20, "the loop spins on the hang-up");
}

void tst_EpollDispatcher::descriptorClosedWhileWatchedAndGivenOutAgain()
{
    // A library closes its socket under its owner's notifier and opens the
    // next one, which gets the same number; the owner makes the new
    // notifier before it drops the old one.
    auto first = std::make_unique<SocketPair>();
    const int number = first->fd[0];
    auto stale = std::make_unique<QSocketNotifier>(number, QSocketNotifier::Read);
    first->closeEnd(0);
    SocketPair second;
    const int reused = second.fd[0] == number ? 0 : (second.fd[1] == number ? 1 : -1);
    QVERIFY2(reused >= 0, "the descriptor's number was not given out again");
    QSocketNotifier fresh(second.fd[reused], QSocketNotifier::Read);
    stale.reset();
    int reads = 0;
    connect(&fresh, &QSocketNotifier::activated, [&] {
        drain(second.fd[reused]);
        ++reads;
    });
    QCOMPARE(::write(second.fd[1 - reused], "x", 1), 1);
    QTRY_COMPARE(reads, 1);
}

void tst_EpollDispatcher::excludedNotifiersDoNotEndTheWait()
{
    SocketPair pair;
    QSocketNotifier readable(pair.fd[0], QSocketNotifier::Read);
    int reads = 0;
    connect(&readable, &QSocketNotifier::activated, [&] {
        drain(pair.fd[0]);
        ++reads;
    });
    QCOMPARE(::write(pair.fd[1], "x", 1), 1);
    // A readable socket, left out: the wait ends with the timer, not at once.
    QTimer::singleShot(40, [] {});
    QElapsedTimer clock;
    clock.start();
    QAbstractEventDispatcher::instance()->processEvents(QEventLoop::ExcludeSocketNotifiers
                                                        | QEventLoop::WaitForMoreEvents);
    QVERIFY(clock.elapsed() >= 30);
    QCOMPARE(reads, 0);
    QTRY_COMPARE(reads, 1);
}

void tst_EpollDispatcher::tcpAndUdp()
{
    // Qt's sockets on top: an echo over TCP with one side closing, and a
    // datagram each way.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> accepted;
    connect(&server, &QTcpServer::newConnection, [&] {
        accepted = server.nextPendingConnection();
        connect(accepted, &QTcpSocket::readyRead, accepted, [socket = accepted.data()] {
            socket->write(socket->readAll());
        });
    });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
    const QByteArray payload(256 * 1024, 'e'); // more than one write takes
    client.write(payload);
    QByteArray echoed;
    connect(&client, &QTcpSocket::readyRead, [&] { echoed += client.readAll(); });
    QTRY_COMPARE(echoed.size(), payload.size());
    QTRY_VERIFY(accepted);
    accepted->close();
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);

    QUdpSocket a;
    QUdpSocket b;
    QVERIFY(a.bind(QHostAddress::LocalHost, 0));
    QVERIFY(b.bind(QHostAddress::LocalHost, 0));
    int datagrams = 0;
    connect(&b, &QUdpSocket::readyRead, [&] {
        while (b.hasPendingDatagrams()) {
            b.receiveDatagram();
            ++datagrams;
        }
    });
    for (int i = 0; i < 3; ++i)
        a.writeDatagram("d", QHostAddress::LocalHost, b.localPort());
    QTRY_COMPARE(datagrams, 3);
}

VELTRA_GUILESS_TEST_MAIN_PREPARED(tst_EpollDispatcher, QCoreApplication::setEventDispatcher(new process::EpollDispatcher))

#include "tst_epolldispatcher.moc"
