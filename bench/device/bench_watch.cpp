// The watch's schedule and CPU time, and the trace's cost per refresh, all
// against the in-process simulator, side by side with the component alone.

#include "benchunit.h"
#include "modbusveltra.h"
#include "transactiontrace.h"
#include "unitstatus.h"
#include "watch.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// watch --interval 10 --count 1000, rows to /dev/null: how late each reading
// began against its slot, and the watch thread's CPU time per reading.
void BM_WatchSchedule(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    bench::pointAt(veltra);
    const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        veltracli::WatchOptions options;
        options.intervalMs = 10;
        options.count = 1000;
        veltracli::Watch watch(veltra, options, output);
        std::vector<double> late;
        late.reserve(size_t(options.count));
        Clock::time_point first;
        Clock::time_point lastDue;
        watch.onReading = [&](Clock::time_point due, Clock::time_point began) {
            if (late.empty())
                first = due;
            lastDue = due;
            late.push_back(microseconds(began - due));
        };
        const double cpuBefore = threadCpuSeconds();
        watch.run();
        const double cpu = threadCpuSeconds() - cpuBefore;
        const std::vector<double> inOrder = late;
        std::sort(late.begin(), late.end());
        state.counters["median_late_us"] = late[late.size() / 2];
        state.counters["p99_late_us"] = late[late.size() * 99 / 100];
        state.counters["max_late_us"] = late.back();
        // Cumulative drift: the last readings are no later than the first ones.
        double head = 0;
        double tail = 0;
        for (size_t i = 0; i < 100; ++i) {
            head += inOrder[i] / 100;
            tail += inOrder[inOrder.size() - 100 + i] / 100;
        }
        state.counters["drift_last100_vs_first100_us"] = tail - head;
        state.counters["skipped_slots"] = double((lastDue - first) / std::chrono::milliseconds(10) + 1)
                                          - double(inOrder.size());
        state.counters["cpu_us_per_reading"] = cpu * 1e6 / double(inOrder.size());
    }
    ::close(output);
}
BENCHMARK(BM_WatchSchedule)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kSecond);

// What the watch does per reading without the schedule: the component's
// refresh and one CSV row, and the refresh alone. CPU time of this thread.
void BM_RefreshAndCsvRow(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    bench::pointAt(veltra);
    veltra.Connect();
    const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        const QByteArray row = veltracli::readingRow(veltracli::RowFormat::Csv, QDateTime::currentDateTime(),
                                                     VELTRALib::readStatus(veltra));
        benchmark::DoNotOptimize(::write(output, row.constData(), size_t(row.size())));
    }
    ::close(output);
}
BENCHMARK(BM_RefreshAndCsvRow);

void BM_RefreshAlone(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    bench::pointAt(veltra);
    veltra.Connect();
    for (auto _ : state)
        benchmark::DoNotOptimize(VELTRALib::readStatus(veltra));
}
BENCHMARK(BM_RefreshAlone);

// The same refresh after 10 ms asleep, as each of the watch's readings comes:
// caches and the CPU's clock have cooled down by then.
void BM_RefreshAloneAfterSleep(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    bench::pointAt(veltra);
    veltra.Connect();
    for (auto _ : state) {
        state.PauseTiming();
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        state.ResumeTiming();
        benchmark::DoNotOptimize(VELTRALib::readStatus(veltra));
    }
}
BENCHMARK(BM_RefreshAloneAfterSleep)->Iterations(300);

// The trace's cost per refresh: GetStatus (three requests) with no observer,
// with one that only counts (the timing and the record), and with the trace
// writer formatting every line to /dev/null.
class Counting final : public VELTRALib::TransactionObserver
{
public:
    void transaction(const VELTRALib::Transaction &) noexcept override { ++count; }
    long count = 0;
};

void refreshWith(benchmark::State &state, VELTRALib::TransactionObserver *observer)
{
    VELTRALib::ModbusVeltra veltra;
    bench::pointAt(veltra);
    veltra.setTransactionObserver(observer);
    veltra.Connect();
    for (auto _ : state)
        veltra.GetStatus();
}

void BM_GetStatusNoObserver(benchmark::State &state) { refreshWith(state, nullptr); }
BENCHMARK(BM_GetStatusNoObserver)->UseRealTime();

void BM_GetStatusCountingObserver(benchmark::State &state)
{
    Counting counting;
    refreshWith(state, &counting);
}
BENCHMARK(BM_GetStatusCountingObserver)->UseRealTime();

void BM_GetStatusTraceWriter(benchmark::State &state)
{
    std::FILE *sink = std::fopen("/dev/null", "we");
    VELTRALib::TraceWriter writer(sink);
    refreshWith(state, &writer);
    std::fclose(sink);
}
BENCHMARK(BM_GetStatusTraceWriter)->UseRealTime();

// Formatting the three lines of one refresh alone, without the wire: what
// the trace writer adds on top of the round trips.
void BM_TraceLinesOfOneRefresh(benchmark::State &state)
{
    uint8_t bits[16] = {0, 0, 1};
    uint16_t registers[32] = {0, 0, 65535, 65531};
    const auto start = VELTRALib::Transaction::Clock::now();
    VELTRALib::Transaction records[3];
    for (int i = 0; i < 3; ++i) {
        records[i].function = i == 1 ? 4 : i == 0 ? 2 : 1;
        records[i].count = i == 1 ? 32 : i == 0 ? 16 : 10;
        records[i].startedAt = start;
        records[i].roundTrip = std::chrono::microseconds(80);
    }
    records[0].bits = bits;
    records[1].registers = registers;
    records[2].bits = bits;
    for (auto _ : state)
        for (const auto &record : records)
            benchmark::DoNotOptimize(VELTRALib::traceLine(record, start));
}
BENCHMARK(BM_TraceLinesOfOneRefresh);

// The floor for the three requests: libmodbus alone.
void BM_GetStatusLibmodbusDirect(benchmark::State &state)
{
    bench::threeReadsWithLibmodbus(state);
}
BENCHMARK(BM_GetStatusLibmodbusDirect)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
