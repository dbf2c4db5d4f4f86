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

#include "benchunit.h"
#include "bridgeprocess.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>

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
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        ::inet_pton(AF_INET, m_source, &own.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
