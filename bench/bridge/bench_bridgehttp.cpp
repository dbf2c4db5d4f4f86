// veltra-bridge's HTTP server as a program of its own, against the in-process
// simulator.
//
// BM_SlowlorisShare: a peer (127.0.0.2) opens connections as fast as it can,
//   each with a head that never ends, and reopens every one the bridge
//   closes; meanwhile a client from 127.0.0.1 sends one request a second on
//   a connection of its own. The share of those answered 200 within 5 s, for
//   VELTRA_SLOWLORIS_SECONDS (default 30), beside the same client alone
//   first, and the peer's connections opened a second. Argument 1: the peer
//   shares the client's address (127.0.0.1), so only the head deadline
//   tells them apart.
// BM_StatusBesideNginx: GET /api/v1/status from Debian's wrk (2 threads, 100
//   keep-alive connections) against the bridge and against Debian's nginx
//   (one worker) serving the same bytes as a static file, started here on a
//   free loopback port with a configuration of its own in a temporary
//   directory; 5 rounds of VELTRA_WRK_SECONDS (default 5) each, taking
//   turns. Requests a second of each, their ratio, the 99th percentile of
//   the latency (the worst round) and the answers other than 2xx. Argument
//   1: GET /healthz instead, whose answer costs next to nothing to make, so
//   that the figures are the server's own.
// BM_RssAfterFloods: 10 loads of 1,000 wrk connections (3 s each) against a
//   bridge with room for them; its RSS before, 10 s after each load, and
//   the largest rise.

#include "benchunit.h"
#include "bridgeprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using benchbridge::BridgeProcess;
using benchbridge::Clock;

// Holds up to `holding` connections from its address, each with the start
// of a head, and replaces each one the server closes or answers.
class Slowloris
{
public:
    Slowloris(quint16 port, const char *source, int holding) : m_port(port), m_source(source), m_holding(holding)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Slowloris()
    {
        m_stop = true;
        m_thread.join();
    }
    quint64 opened() const { return m_opened; }

private:
    int open()
    {
        const int fd = benchbridge::connectFrom(m_source, m_port, SOCK_NONBLOCK);
        ++m_opened;
        return fd;
    }

    void run()
    {
        static const char head[] = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        std::vector<pollfd> fds;
        std::vector<bool> sent;
        while (!m_stop) {
            while (int(fds.size()) < m_holding) {
                fds.push_back({open(), POLLOUT | POLLIN, 0});
                sent.push_back(false);
            }
            ::poll(fds.data(), nfds_t(fds.size()), 10);
            for (size_t i = 0; i < fds.size(); ++i) {
                const short events = fds[i].revents;
                if (events == 0)
                    continue;
                bool reopen = events & (POLLERR | POLLHUP);
                if (!reopen && (events & POLLOUT) && !sent[i]) {
                    reopen = ::send(fds[i].fd, head, sizeof head - 1, MSG_NOSIGNAL) < 0;
                    sent[i] = true;
                    fds[i].events = POLLIN;
                }
                if (!reopen && (events & POLLIN)) {
                    // Closed, or answered (503): either way done with.
                    char buffer[4096];
                    ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                    reopen = true;
                }
                if (reopen) {
                    ::close(fds[i].fd);
                    fds[i] = {open(), POLLOUT | POLLIN, 0};
                    sent[i] = false;
                }
            }
        }
        for (const pollfd &p : fds)
            ::close(p.fd);
    }

    quint16 m_port;
    const char *m_source;
    int m_holding;
    std::atomic<bool> m_stop{false};
    std::atomic<quint64> m_opened{0};
    std::thread m_thread;
};

// One request a second for the time given; the share answered 200 in 5 s.
double successRate(quint16 port, int seconds)
{
    int good = 0;
    auto next = Clock::now();
    for (int i = 0; i < seconds; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::seconds(1);
        good += benchbridge::getOnce(port, "/api/v1/status", "127.0.0.1", std::chrono::seconds(5));
    }
    return double(good) / seconds;
}

void BM_SlowlorisShare(benchmark::State &state)
{
    const int seconds = qEnvironmentVariableIntValue("VELTRA_SLOWLORIS_SECONDS") > 0
        ? qEnvironmentVariableIntValue("VELTRA_SLOWLORIS_SECONDS")
        : 30;
    for (auto _ : state) {
        BridgeProcess bridge;
        if (!bridge.start({QStringLiteral("--interval"), QStringLiteral("100")})) {
            state.SkipWithError("the bridge did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the first reading
        state.counters["alone_ok_ratio"] = successRate(bridge.httpPort, std::min(seconds, 10));
        const auto began = Clock::now();
        Slowloris peer(bridge.httpPort, state.range(0) == 1 ? "127.0.0.1" : "127.0.0.2", 512);
        state.counters["attacked_ok_ratio"] = successRate(bridge.httpPort, seconds);
        state.counters["peer_connects_per_s"] =
            double(peer.opened()) / std::chrono::duration<double>(Clock::now() - began).count();
    }
}
BENCHMARK(BM_SlowlorisShare)->ArgName("peer_127_0_0")->Arg(2)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

struct WrkFigures {
    bool ok = false;
    double perSecond = 0;
    double p99Ms = 0;
    double non2xx = 0;
};

double milliseconds(const QString &value, const QString &unit)
{
    const double v = value.toDouble();
    return unit == QLatin1String("us") ? v / 1000 : unit == QLatin1String("s") ? v * 1000 : v;
}

WrkFigures runWrk(const QString &wrk, quint16 port, int connections, int seconds,
                  const char *path = "/api/v1/status")
{
    QProcess process;
    process.start(wrk, {QStringLiteral("-t2"), QStringLiteral("-c%1").arg(connections),
                        QStringLiteral("-d%1s").arg(seconds), QStringLiteral("--latency"),
                        QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path))});
    WrkFigures figures;
    if (!process.waitForFinished((seconds + 30) * 1000))
        return figures;
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    static const QRegularExpression rate(QStringLiteral("Requests/sec:\\s+([0-9.]+)"));
    static const QRegularExpression p99(QStringLiteral("\\s99%\\s+([0-9.]+)(us|ms|s)"));
    static const QRegularExpression non2xx(QStringLiteral("Non-2xx or 3xx responses:\\s+(\\d+)"));
    const auto r = rate.match(out);
    const auto p = p99.match(out);
    figures.ok = r.hasMatch() && p.hasMatch();
    figures.perSecond = r.captured(1).toDouble();
    figures.p99Ms = milliseconds(p.captured(1), p.captured(2));
    figures.non2xx = non2xx.match(out).captured(1).toDouble();
    return figures;
}

// Debian's nginx with one worker, a prefix and files of its own, on a free
// loopback port, serving body as the path.
struct Nginx {
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;

    bool start(const QString &nginx, const char *path, const QByteArray &body)
    {
        port = benchbridge::freeTcpPort();
        const QString file = dir.filePath(QStringLiteral("www") + QLatin1String(path));
        QDir().mkpath(QFileInfo(file).path());
        QFile page(file);
        if (!page.open(QIODevice::WriteOnly) || page.write(body) != body.size())
            return false;
        page.close();
        QFile config(dir.filePath(QStringLiteral("nginx.conf")));
        config.open(QIODevice::WriteOnly);
        const QString d = dir.path();
        config.write(QStringLiteral(
                         "%3worker_processes 1;\ndaemon off;\npid %1/nginx.pid;\nlock_file %1/nginx.lock;\n"
                         "error_log %1/error.log;\nevents { worker_connections 4096; }\n"
                         "http {\n access_log off;\n client_body_temp_path %1/body;\n proxy_temp_path %1/proxy;\n"
                         " fastcgi_temp_path %1/fastcgi;\n uwsgi_temp_path %1/uwsgi;\n scgi_temp_path %1/scgi;\n"
                         " keepalive_requests 1000000;\n"
                         " server {\n  listen 127.0.0.1:%2;\n  root %1/www;\n"
                         "  default_type application/json;\n }\n}\n")
                         .arg(d)
                         .arg(port)
                         // As root (as in scripts/loopback-only's namespace, where no
                         // other user exists) the worker stays the same user.
                         .arg(::geteuid() == 0 ? QStringLiteral("user root root;\n") : QString())
                         .toUtf8());
        config.close();
        process.start(nginx, {QStringLiteral("-p"), d, QStringLiteral("-c"), config.fileName(), QStringLiteral("-e"),
                              dir.filePath(QStringLiteral("error.log"))});
        if (!process.waitForStarted(5000))
            return false;
        for (int i = 0; i < 50; ++i) {
            if (benchbridge::getOnce(port, path))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    ~Nginx()
    {
        process.terminate();
        process.waitForFinished(5000);
    }
};

QByteArray bodyOf(quint16 port, const char *path)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("--noproxy"), QStringLiteral("*"),
                                        QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path))});
    curl.waitForFinished(10000);
    return curl.readAllStandardOutput();
}

void BM_StatusBesideNginx(benchmark::State &state)
{
    const QString wrk = QStandardPaths::findExecutable(QStringLiteral("wrk"));
    const QString nginxPath = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
    if (wrk.isEmpty() || nginxPath.isEmpty()) {
        state.SkipWithError("wrk or nginx (nginx-light) is not installed");
        return;
    }
    const int seconds = qEnvironmentVariableIntValue("VELTRA_WRK_SECONDS") > 0
        ? qEnvironmentVariableIntValue("VELTRA_WRK_SECONDS")
        : 5;
    const char *path = state.range(0) == 0 ? "/api/v1/status" : "/healthz";
    for (auto _ : state) {
        BridgeProcess bridge;
        if (!bridge.start({QStringLiteral("--interval"), QStringLiteral("100")})) {
            state.SkipWithError("the bridge did not start");
            return;
        }
        QByteArray body;
        for (int i = 0; i < 50 && body.isEmpty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            body = bodyOf(bridge.httpPort, path);
        }
        Nginx nginx;
        if (body.isEmpty() || !nginx.start(nginxPath, path, body)) {
            state.SkipWithError("no status body, or nginx did not start");
            return;
        }
        double bridgeRequests = 0;
        double nginxRequests = 0;
        double bridgeP99 = 0;
        double nginxP99 = 0;
        double bridgeNon2xx = 0;
        double nginxNon2xx = 0;
        for (int round = 0; round < 5; ++round) {
            const WrkFigures b = runWrk(wrk, bridge.httpPort, 100, seconds, path);
            const WrkFigures n = runWrk(wrk, nginx.port, 100, seconds, path);
            if (!b.ok || !n.ok) {
                state.SkipWithError("wrk gave no figures");
                return;
            }
            bridgeRequests += b.perSecond * seconds;
            nginxRequests += n.perSecond * seconds;
            bridgeP99 = std::max(bridgeP99, b.p99Ms);
            nginxP99 = std::max(nginxP99, n.p99Ms);
            bridgeNon2xx += b.non2xx;
            nginxNon2xx += n.non2xx;
        }
        state.counters["bridge_per_s"] = bridgeRequests / (5.0 * seconds);
        state.counters["nginx_per_s"] = nginxRequests / (5.0 * seconds);
        state.counters["ratio"] = bridgeRequests / nginxRequests;
        state.counters["bridge_p99_ms"] = bridgeP99;
        state.counters["nginx_p99_ms"] = nginxP99;
        state.counters["bridge_non2xx"] = bridgeNon2xx;
        state.counters["nginx_non2xx"] = nginxNon2xx;
    }
}
BENCHMARK(BM_StatusBesideNginx)->ArgName("healthz")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RssAfterFloods(benchmark::State &state)
{
    const QString wrk = QStandardPaths::findExecutable(QStringLiteral("wrk"));
    if (wrk.isEmpty()) {
        state.SkipWithError("wrk is not installed");
        return;
    }
    for (auto _ : state) {
        BridgeProcess bridge;
        if (!bridge.start({QStringLiteral("--interval"), QStringLiteral("100"),
                           QStringLiteral("--http-max-connections"), QStringLiteral("1100")})) {
            state.SkipWithError("the bridge did not start");
            return;
        }
        // Warm: the first readings and a few requests behind it.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        runWrk(wrk, bridge.httpPort, 10, 1);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double before = benchbridge::figuresOf(bridge.process.processId()).rssKiB;
        double worst = 0;
        double last = before;
        double peak = 0;
        for (int load = 0; load < 10; ++load) {
            const WrkFigures figures = runWrk(wrk, bridge.httpPort, 1000, 3);
            if (!figures.ok) {
                state.SkipWithError("wrk gave no figures");
                return;
            }
            peak = std::max(peak, figures.perSecond);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            last = benchbridge::figuresOf(bridge.process.processId()).rssKiB;
            worst = std::max(worst, last - before);
        }
        state.counters["rss_before_KiB"] = before;
        state.counters["rss_after_last_KiB"] = last;
        state.counters["largest_rise_KiB"] = worst;
        state.counters["best_load_per_s"] = peak;
    }
}
BENCHMARK(BM_RssAfterFloods)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return bench::runBenchmarks(argc, argv);
}
