// The simulator under clients that send bad requests: a status read beside
// three such clients, and the same read alone, side by side in one run.

#include "benchunit.h"
#include "modbusveltra.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>


namespace {

// Three clients that ask for 0 inputs (exception 03) as fast as they are
// answered, for as long as the object lives.
class BadClients
{
public:
    BadClients()
    {
        for (int i = 0; i < 3; ++i)
            m_threads.emplace_back([this] { run(); });
    }
    ~BadClients()
    {
        m_done = true;
        for (std::thread &t : m_threads)
            t.join();
    }
    quint64 answered() const { return m_answered; }

private:
    void run()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(bench::unit().port());
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            const char request[] = {0, 1, 0, 0, 0, 6, 1, 2, 0, 0, 0, 0};
            char answer[9];
            while (!m_done && ::send(fd, request, sizeof request, MSG_NOSIGNAL) == ssize_t(sizeof request)
                   && ::recv(fd, answer, sizeof answer, MSG_WAITALL) == ssize_t(sizeof answer))
                ++m_answered;
        }
        ::close(fd);
    }

    std::atomic<bool> m_done{false};
    std::atomic<quint64> m_answered{0};
    std::vector<std::thread> m_threads;
};

void status(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    bench::pointAt(veltra);
    veltra.TimeOut(1000);
    veltra.Connect();
    for (auto _ : state) {
        veltra.GetStatus();
        benchmark::DoNotOptimize(veltra.GetDi(3));
    }
}

// GetStatus (the three reads of `veltra-cli status`) on an open connection.
void BM_StatusAlone(benchmark::State &state) { status(state); }
BENCHMARK(BM_StatusAlone)->UseRealTime();

void BM_StatusBesideThreeBadClients(benchmark::State &state)
{
    BadClients bad;
    status(state);
    state.counters["bad_answers_per_s"] = benchmark::Counter(double(bad.answered()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusBesideThreeBadClients)->UseRealTime();

int cliStatus()
{
    const std::string port = std::to_string(bench::unit().port());
    return bench::runProcess({VELTRA_CLI_PATH, "--host", "127.0.0.1", "--port", port, "--timeout", "1000", "status"});
}

void cliStatus(benchmark::State &state)
{
    for (auto _ : state)
        if (cliStatus() != 0) {
            state.SkipWithError("veltra-cli status failed");
            break;
        }
}

// `veltra-cli status --timeout 1000` as a whole process.
void BM_CliStatusAlone(benchmark::State &state) { cliStatus(state); }
BENCHMARK(BM_CliStatusAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CliStatusBesideThreeBadClients(benchmark::State &state)
{
    BadClients bad;
    cliStatus(state);
}
BENCHMARK(BM_CliStatusBesideThreeBadClients)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
