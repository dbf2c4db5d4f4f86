// veltra-bridge as its own process against the in-process simulator.
//
// BM_PollingSoak: the bridge polling every 100 ms for VELTRA_SOAK_SECONDS
//   (default 600); the bridge process's CPU time per reading and its RSS at
//   the start (after 5 s) and at the end, read from /proc.
// BM_DirectRefresh / BM_StatusUnderLoad: one refresh through the component
//   beside one GET /api/v1/status (a connection of its own each) while a
//   load thread sends 200 requests a second on other connections.
// BM_ChangeToMqtt: an input changed at the simulator until a subscriber has
//   its di/N message; median, 99th percentile and largest over 200 changes.

#include "benchunit.h"
#include "bridgeprocess.h"
#include "mqttbench.h"
#include "modbusveltra.h"
#include "unitstatus.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using benchbridge::BridgeProcess;
using benchbridge::Broker;
using benchbridge::startBrokerAndBridge;
using benchbridge::Subscriber;
using benchbridge::Clock;
using benchbridge::figuresOf;
using benchbridge::freeTcpPort;
using benchbridge::getOnce;
using benchbridge::ProcessFigures;

void BM_PollingSoak(benchmark::State &state)
{
    const int seconds = qEnvironmentVariableIntValue("VELTRA_SOAK_SECONDS") > 0
        ? qEnvironmentVariableIntValue("VELTRA_SOAK_SECONDS")
        : 600;
    for (auto _ : state) {
        BridgeProcess bridge;
        if (!bridge.start({QStringLiteral("--interval"), QStringLiteral("100")})) {
            state.SkipWithError("the bridge did not start");
            return;
        }
        const qint64 pid = bridge.process.processId();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const quint64 requestsStart = bench::unit().requestCount();
        const ProcessFigures start = figuresOf(pid);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const ProcessFigures end = figuresOf(pid);
        const double readings = double(bench::unit().requestCount() - requestsStart) / 3.0;
        state.counters["readings"] = readings;
        state.counters["cpu_us_per_reading"] = (end.cpuSeconds - start.cpuSeconds) * 1e6 / readings;
        state.counters["rss_start_KiB"] = start.rssKiB;
        state.counters["rss_end_KiB"] = end.rssKiB;
    }
}
BENCHMARK(BM_PollingSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DirectRefresh(benchmark::State &state)
{
    VELTRALib::ModbusVeltra unit;
    bench::pointAt(unit);
    for (auto _ : state)
        benchmark::DoNotOptimize(VELTRALib::readStatus(unit));
}
BENCHMARK(BM_DirectRefresh)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StatusUnderLoad(benchmark::State &state)
{
    BridgeProcess bridge;
    if (!bridge.start({QStringLiteral("--interval"), QStringLiteral("100")})) {
        state.SkipWithError("the bridge did not start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the first reading
    std::atomic<bool> stop{false};
    std::atomic<quint64> loadDone{0};
    std::atomic<quint64> loadFailed{0};
    // 200 a second, each on a connection of its own, from 4 threads of 50.
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t)
        load.emplace_back([&, t] {
            auto next = Clock::now() + std::chrono::microseconds(5000 * t);
            while (!stop) {
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(20);
                (getOnce(bridge.httpPort, "/api/v1/status") ? loadDone : loadFailed)++;
            }
        });
    const auto began = Clock::now();
    for (auto _ : state)
        if (!getOnce(bridge.httpPort, "/api/v1/status")) {
            state.SkipWithError("GET failed");
            break;
        }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    stop = true;
    for (auto &thread : load)
        thread.join();
    state.counters["load_per_s"] = double(loadDone) / seconds;
    state.counters["load_failed"] = double(loadFailed);
}
BENCHMARK(BM_StatusUnderLoad)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_ChangeToMqtt(benchmark::State &state)
{
    Broker broker;
    BridgeProcess bridge;
    if (!startBrokerAndBridge(state, broker, bridge, 100))
        return;
    Subscriber subscriber;
    if (!subscriber.start(broker.port, "veltra/bench/di/7")) {
        state.SkipWithError("the subscriber did not connect");
        return;
    }
    bench::unit().setInput(7, false);
    if (!subscriber.waitFor("veltra/bench/di/7", "OFF", std::chrono::seconds(5))) {
        state.SkipWithError("no retained state");
        return;
    }
    std::vector<double> delays;
    bool on = false;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            on = !on;
            // The last message came just after a reading: the change lands
            // 1 to 100 ms into the interval, spread evenly over the run.
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + (i * 37) % 100));
            const auto changed = Clock::now();
            bench::unit().setInput(7, on);
            const auto got = subscriber.waitFor("veltra/bench/di/7", on ? "ON" : "OFF", std::chrono::seconds(5));
            if (!got) {
                state.SkipWithError("a change was not published");
                return;
            }
            delays.push_back(std::chrono::duration<double, std::milli>(*got - changed).count());
        }
    }
    std::sort(delays.begin(), delays.end());
    state.counters["median_ms"] = delays[delays.size() / 2];
    state.counters["p99_ms"] = delays[size_t(double(delays.size()) * 0.99)];
    state.counters["max_ms"] = delays.back();
}
BENCHMARK(BM_ChangeToMqtt)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return bench::runBenchmarks(argc, argv);
}
