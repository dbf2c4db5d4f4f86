// How the main window answers while the unit or the network misbehaves,
// measured from inside the program as an operator and the window manager
// would feel it: a 5 ms heartbeat timer on the user-interface thread records
// every gap, and a thread of its own pings the window as the window manager's
// _NET_WM_PING does (an event posted to it, timed until it is handled).
//
//   dead unit   polling at 1 s against a unit that refuses, drops connection
//               attempts (a full backlog), accepts and never answers, or whose
//               packets a packet filter in this network namespace drops (nft;
//               where none can be made the run says so), with TimeOut 1000
//               and 5000: the longest stall, the share of time blocked (ticks
//               1 ms late or more) and the slowest ping, every call counted,
//               the one that finds the unit gone too; then how long until the
//               indicators show the unit back, by polling alone, beside the
//               bound interval + back-off cap + TimeOut;
//   start-up    against a silent unit: from the settings dialog's OK (the
//               main window built, loaded and shown) to its first paint;
//   healthy     a refresh and an output command through the window beside the
//               same calls on a component of its own, taken in turns in one
//               run: medians and their ratio;
//   flood       3,000,000 small datagrams over about 10 s: 20 clicks on
//               状態取得 during it (queued like the window system's, to the
//               end of the refresh), RSS before and after, the text shown;
//   long text   a 65,507-byte datagram of letters and digits only, and one
//               with blanks, from sending to painted.
//
// Run inside scripts/loopback-only; --seconds N shortens the dead-unit runs.

#include "benchunit.h"
#include "deadunit.h"
#include "frmmain.h"
#include "frmsetenv.h"
#include "globals.h"
#include "loopbacksocket.h"
#include "modbusveltra.h"
#include "queuedinput.h"
#include "unitsimulator.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Runs the event loop until the condition holds or the time is up, looking
// at the condition every 2 ms (no busy loop: the thread sleeps in between).
bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer look;
    look.setInterval(2);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    look.start();
    loop.exec();
    return done();
}

// Runs the event loop for a while.
void runFor(std::chrono::milliseconds span)
{
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

// The gaps between ticks of a 5 ms timer on the user-interface thread.
class Heartbeat
{
public:
    static constexpr auto kPeriod = std::chrono::milliseconds(5);

    Heartbeat()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            if (m_last != Clock::time_point())
                m_gaps.push_back({m_last, now - m_last});
            m_last = now;
        });
    }
    void start()
    {
        m_gaps.clear();
        m_last = Clock::time_point();
        m_timer.start(kPeriod);
    }
    void stop() { m_timer.stop(); }

    struct Gap {
        Clock::time_point from;
        Clock::duration length;
    };
    const std::vector<Gap> &gaps() const { return m_gaps; }

private:
    QTimer m_timer;
    Clock::time_point m_last;
    std::vector<Gap> m_gaps;
};

// The window manager's ping, from outside the user-interface thread: every
// 20 ms an event is posted to the window's thread and timed until it is
// handled there.
class Ping
{
public:
    Ping()
        : m_thread([this] {
              while (!m_stop) {
                  const auto sent = Clock::now();
                  QMetaObject::invokeMethod(&m_receiver, [this, sent] {
                      const std::lock_guard lock(m_mutex);
                      m_slowest = std::max(m_slowest, Clock::now() - sent);
                  }, Qt::QueuedConnection);
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~Ping()
    {
        m_stop = true;
        m_thread.join();
    }
    Clock::duration slowest()
    {
        const std::lock_guard lock(m_mutex);
        return m_slowest;
    }

private:
    QObject m_receiver;
    std::mutex m_mutex;
    Clock::duration m_slowest{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Packets to the unit's port dropped by a packet filter of this network
// namespace: a unit whose cable was pulled, the connection made before
// included. Null where no filter can be made here, with the reason.
class PacketFilter
{
public:
    static std::unique_ptr<PacketFilter> dropping(quint16 port, QString *why)
    {
        if (!nft({QStringLiteral("add"), QStringLiteral("table"), QStringLiteral("inet"), kTable}, why)
            || !nft({QStringLiteral("add chain inet %1 input { type filter hook input priority 0; }").arg(kTable)}, why)
            || !nft({QStringLiteral("add rule inet %1 input tcp dport %2 drop").arg(kTable).arg(port)}, why)) {
            nft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), kTable}, nullptr);
            return nullptr;
        }
        return std::unique_ptr<PacketFilter>(new PacketFilter);
    }
    ~PacketFilter() { lift(); }
    void lift()
    {
        if (m_lifted)
            return;
        m_lifted = true;
        nft({QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), kTable}, nullptr);
    }

private:
    PacketFilter() = default;
    static inline const QString kTable = QStringLiteral("veltra_bench");

    // One nft command: a single argument is a whole command line for nft -f -.
    static bool nft(const QStringList &arguments, QString *why)
    {
        QProcess process;
        if (arguments.size() == 1) {
            process.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
            process.write(arguments.first().toUtf8() + '\n');
            process.closeWriteChannel();
        } else {
            process.start(QStringLiteral("nft"), arguments);
        }
        const bool ok = process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
        if (!ok && why)
            *why = process.error() == QProcess::FailedToStart
                ? QStringLiteral("nft not found")
                : QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        return ok;
    }

    bool m_lifted = false;
};

qint64 rssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

struct Monitor {
    frmSetEnv settings;
    std::unique_ptr<frmMain> window;

    Monitor(quint16 unitPort, qint32 timeoutMs, quint16 eventPort)
    {
        using namespace basVELTRA_sample01;
        gHostIP = QStringLiteral("127.0.0.1");
        gRemotePort = unitPort;
        gInterval = 1;
        gTimeOut = timeoutMs;
        gEvtRcvPort = eventPort;
        window = std::make_unique<frmMain>(std::make_unique<VELTRALib::ModbusVeltra>(), settings);
        window->Load();
        window->show();
    }
    template<typename T = QLabel>
    T *find(const QString &name) const { return window->findChild<T *>(name); }
    void pollingOn() { find<QAction>(QStringLiteral("mnuSetupTimer"))->trigger(); }
};

void deadUnit(const QString &kind, qint32 timeoutMs, int seconds)
{
    UnitSimulator sim;
    if (!sim.start())
        std::abort();
    Monitor monitor(sim.port(), timeoutMs, 0);
    monitor.pollingOn();
    QLabel *input7 = monitor.find(QStringLiteral("lblDiVal(6)"));
    runUntil([&] { return input7->text() == QLatin1String("OFF"); }, std::chrono::seconds(5));

    std::unique_ptr<testsupport::DeadUnit> dead;
    std::unique_ptr<PacketFilter> filter;
    if (kind == QLatin1String("filtered")) {
        QString why;
        filter = PacketFilter::dropping(sim.port(), &why);
        if (!filter) {
            std::printf("| %-28s | %5d | no packet filter can be made here: %s |\n", qPrintable(kind), timeoutMs,
                        qPrintable(why));
            std::fflush(stdout);
            return;
        }
    }
    if (!filter)
        dead = std::make_unique<testsupport::DeadUnit>(sim, testsupport::DeadUnit::kindOf(kind));
    // Measured from the moment the unit is dead (making it so is the
    // benchmark's own work on this thread, not the window's).
    Heartbeat heartbeat;
    std::optional<Ping> ping;
    ping.emplace();
    heartbeat.start();
    const auto deadFrom = Clock::now();
    runFor(std::chrono::seconds(seconds));
    heartbeat.stop();
    const auto deadFor = Clock::now() - deadFrom;
    const Clock::duration slowestPing = ping->slowest();
    ping.reset();

    // Every gap counts, the call that finds the unit gone included. A tick
    // less than 1 ms late is the timer's own jitter, not the thread held: it
    // is not counted as blocked.
    Clock::duration longest{0};
    Clock::duration blocked{0};
    for (const Heartbeat::Gap &gap : heartbeat.gaps()) {
        const auto late = gap.length - Heartbeat::kPeriod;
        longest = std::max(longest, late);
        if (late >= std::chrono::milliseconds(1))
            blocked += late;
    }

    sim.setInput(7, true);
    const auto backFrom = Clock::now();
    if (filter)
        filter->lift();
    else if (!dead->revive())
        std::abort();
    const bool back = runUntil([&] { return input7->text() == QLatin1String("ON"); }, std::chrono::seconds(20));
    // Polling interval, the back-off's cap and one time-out.
    const double bound = 1.0 + VELTRALib::Backoff().cap.count() / 1000.0 + timeoutMs / 1000.0;
    std::printf("| %-28s | %5d | %4.0f s | %6.1f ms | %5.2f %% | %6.1f ms | %s (bound %.1f s) |\n", qPrintable(kind),
                timeoutMs, ms(deadFor) / 1000, ms(longest), 100.0 * ms(blocked) / ms(deadFor), ms(slowestPing),
                back ? qPrintable(QStringLiteral("%1 s").arg(ms(Clock::now() - backFrom) / 1000, 0, 'f', 2))
                     : "not within 20 s",
                bound);
    std::fflush(stdout);
}

// From the settings dialog's OK to the main window's first paint, against a
// unit that accepts and never answers.
void startUp()
{
    UnitSimulator sim;
    if (!sim.start())
        std::abort();
    sim.setSilent(true);
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        const auto ok = Clock::now();
        Clock::time_point painted;
        struct PaintWatch : QObject {
            Clock::time_point *at;
            bool eventFilter(QObject *, QEvent *event) override
            {
                if (event->type() == QEvent::Paint && *at == Clock::time_point())
                    *at = Clock::now();
                return false;
            }
        } watch;
        watch.at = &painted;
        qApp->installEventFilter(&watch);
        {
            Monitor monitor(sim.port(), 5000, 0);
            runUntil([&] { return painted != Clock::time_point(); }, std::chrono::seconds(10));
            qApp->removeEventFilter(&watch);
            if (painted == Clock::time_point())
                std::abort();
            times.push_back(ms(painted - ok));
        }
        runFor(std::chrono::milliseconds(20));
    }
    std::sort(times.begin(), times.end());
    std::printf("start-up against a silent unit: OK to the main window's first paint, median %.1f ms, largest %.1f ms "
                "(20 starts)\n",
                times[times.size() / 2], times.back());
    std::fflush(stdout);
}

// A refresh and an output command through the window, each beside the same
// calls on a component of its own, in turns.
void healthy()
{
    Monitor monitor(bench::unit().port(), 5000, 0);
    auto *cmdGet = monitor.find<QPushButton>(QStringLiteral("cmdGet"));
    auto *on = monitor.find<QPushButton>(QStringLiteral("cmdDoOn(3)"));
    QLabel *status = monitor.find(QStringLiteral("sbrMain.Panels(1)"));
    cmdGet->click();
    VELTRALib::ModbusVeltra alone;
    bench::pointAt(alone);
    alone.Connect();
    const VELTRALib::RelayRequests requests{-1, -1, -1, 1, -1, -1, -1, -1};

    constexpr int kRounds = 3000;
    std::vector<double> window[2], component[2];
    const auto timed = [](const auto &work) {
        const auto from = Clock::now();
        work();
        return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
    };
    for (int i = 0; i < kRounds; ++i) {
        window[0].push_back(timed([&] { cmdGet->click(); }));
        component[0].push_back(timed([&] { bench::refreshCalls(alone); }));
        window[1].push_back(timed([&] { on->click(); }));
        component[1].push_back(timed([&] {
            alone.SetDo(requests);
            for (int n = 1; n <= 8; ++n)
                benchmark::DoNotOptimize(alone.GetDo(n));
        }));
        // Repaints between rounds, outside the measured time, as the event
        // loop does them after a click.
        QCoreApplication::processEvents();
    }
    if (!status->text().startsWith(QStringLiteral("CONNECT VELTRA")))
        std::abort();
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const char *names[2] = {"refresh (46 calls, 42 labels)", "output command (9 calls, 8 labels)"};
    for (int k = 0; k < 2; ++k)
        std::printf("healthy %s: through the window %.1f µs, the component alone %.1f µs, ratio %.2f "
                    "(medians of %d in turns)\n",
                    names[k], median(window[k]), median(component[k]), median(window[k]) / median(component[k]),
                    kRounds);
    std::fflush(stdout);
}

void flood()
{
    UnitSimulator sim;
    if (!sim.start())
        std::abort();
    quint16 eventPort = 0;
    const int probe = testsupport::boundLoopbackSocket(SOCK_DGRAM, eventPort);
    ::close(probe);
    Monitor monitor(sim.port(), 5000, eventPort);
    auto *cmdGet = monitor.find<QPushButton>(QStringLiteral("cmdGet"));
    auto *text1 = monitor.find<QPlainTextEdit>(QStringLiteral("Text1"));
    cmdGet->click();
    runFor(std::chrono::milliseconds(500));
    const qint64 rssBefore = rssKiB();

    // A click's end: the slot after the window's own on clicked runs once
    // the refresh has written its last indicator.
    std::vector<double> latencies;
    Clock::time_point clickedAt;
    quint64 requestsBefore = 0;
    bool readsSeen = true;
    QObject::connect(cmdGet, &QPushButton::clicked, [&] {
        latencies.push_back(ms(Clock::now() - clickedAt));
        readsSeen = readsSeen && sim.requestCount() >= requestsBefore + 3;
    });

    constexpr long kDatagrams = 3000000;
    constexpr auto kSpan = std::chrono::seconds(10);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in to = testsupport::loopbackAddress(eventPort);
        const auto start = Clock::now();
        // Sent 64 at a time (one system call), paced to spread them over the span.
        constexpr int kBatch = 64;
        char texts[kBatch][32];
        iovec parts[kBatch];
        mmsghdr messages[kBatch];
        for (long i = 0; i < kDatagrams; i += kBatch) {
            if (i % 1024 == 0)
                std::this_thread::sleep_until(start + kSpan * i / kDatagrams);
            const int count = int(std::min<long>(kBatch, kDatagrams - i));
            for (int k = 0; k < count; ++k) {
                const int n = std::snprintf(texts[k], sizeof texts[k], "DI%02ld ON CNT=%ld", (i + k) % 16 + 1, i + k);
                parts[k] = {texts[k], size_t(n)};
                messages[k] = {};
                messages[k].msg_hdr.msg_name = const_cast<sockaddr_in *>(&to);
                messages[k].msg_hdr.msg_namelen = sizeof to;
                messages[k].msg_hdr.msg_iov = &parts[k];
                messages[k].msg_hdr.msg_iovlen = 1;
            }
            ::sendmmsg(fd, messages, unsigned(count), 0);
        }
        // The last one once the flood is over: sent into a full receive
        // buffer, the system would drop it before the window could see it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const char last[] = "LAST DATAGRAM";
        ::sendto(fd, last, sizeof last - 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        ::close(fd);
        done = true;
    });
    const auto floodStart = Clock::now();
    runFor(std::chrono::milliseconds(500));
    for (int i = 0; i < 20 && !done; ++i) {
        requestsBefore = sim.requestCount();
        clickedAt = Clock::now();
        const size_t before = latencies.size();
        testsupport::queueClick(cmdGet);
        runUntil([&] { return latencies.size() > before; }, std::chrono::seconds(15));
        runFor(std::chrono::milliseconds(300));
    }
    runUntil([&] { return bool(done); }, std::chrono::seconds(30));
    sender.join();
    const double floodSeconds = ms(Clock::now() - floodStart) / 1000;
    runUntil([&] { return text1->toPlainText() == QLatin1String("LAST DATAGRAM"); }, std::chrono::seconds(5));
    runFor(std::chrono::seconds(2));
    const qint64 rssAfter = rssKiB();

    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    std::printf("flood: %ld datagrams in %.1f s; %zu clicks, refresh after the click: median %.1f ms, largest %.1f ms; "
                "the unit saw the reads: %s\n",
                kDatagrams + 1, floodSeconds, sorted.size(), sorted.empty() ? -1.0 : sorted[sorted.size() / 2],
                sorted.empty() ? -1.0 : sorted.back(), readsSeen ? "yes" : "no");
    std::printf("flood: RSS before %lld KiB, after %lld KiB (%+lld KiB); Text1 shows \"%s\"\n", rssBefore, rssAfter,
                rssAfter - rssBefore, qPrintable(text1->toPlainText().left(40)));
    std::fflush(stdout);
}

void longText()
{
    quint16 eventPort = 0;
    const int probe = testsupport::boundLoopbackSocket(SOCK_DGRAM, eventPort);
    ::close(probe);
    Monitor monitor(1, 5000, eventPort);
    auto *text1 = monitor.find<QPlainTextEdit>(QStringLiteral("Text1"));
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = testsupport::loopbackAddress(eventPort);
    for (const bool blanks : {false, true}) {
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) {
            QByteArray datagram(65507, Qt::Uninitialized);
            for (qsizetype c = 0; c < datagram.size(); ++c)
                datagram[c] = "abcdefghijklmnopqrstuvwxyz0123456789"[(c + i) % 36];
            if (blanks)
                for (qsizetype c = 7; c < datagram.size(); c += 8)
                    datagram[c] = ' ';
            // Painted at once when the text changes, and timed there.
            Clock::time_point painted;
            const auto connection = QObject::connect(text1, &QPlainTextEdit::textChanged, [&] {
                text1->repaint();
                painted = Clock::now();
            });
            const auto sent = Clock::now();
            ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
            runUntil([&] { return painted != Clock::time_point(); }, std::chrono::seconds(5));
            QObject::disconnect(connection);
            if (text1->toPlainText() != QString::fromLatin1(datagram))
                std::abort();
            times.push_back(ms(painted - sent));
            runFor(std::chrono::milliseconds(50));
        }
        std::sort(times.begin(), times.end());
        std::printf("long text (%s): sent to painted, median %.1f ms, largest %.1f ms (20 datagrams of 65,507 bytes)\n",
                    blanks ? "blank every 8th" : "letters and digits only", times[times.size() / 2], times.back());
    }
    ::close(fd);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("Length of each dead-unit run."),
                                     QStringLiteral("N"), QStringLiteral("60"));
    const QCommandLineOption only(QStringLiteral("only"), QStringLiteral("dead, startup, healthy, flood or long."),
                                  QStringLiteral("PART"));
    parser.addOptions({seconds, only});
    parser.process(app);
    const QString part = parser.value(only);
    if (part.isEmpty() || part == QLatin1String("dead")) {
        std::printf("| dead unit                    | TimeOut | run | longest stall | blocked | slowest ping | "
                    "indicators show it back after |\n"
                    "|---|---|---|---|---|---|---|\n");
        for (const char *kind : {"refusing", "dropping", "silent", "filtered"})
            for (qint32 timeout : {1000, 5000})
                deadUnit(QString::fromLatin1(kind), timeout, parser.value(seconds).toInt());
    }
    if (part.isEmpty() || part == QLatin1String("startup"))
        startUp();
    if (part.isEmpty() || part == QLatin1String("healthy"))
        healthy();
    if (part.isEmpty() || part == QLatin1String("flood"))
        flood();
    if (part.isEmpty() || part == QLatin1String("long"))
        longText();
    return 0;
}
