// The component against the in-process simulator, side by side with the same
// work done by libmodbus directly or by mbpoll, so that the ratio between
// neighbours in one run is the figure, not the absolute times.

#include "benchunit.h"
#include "modbusveltra.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>


namespace {

// What one refresh of the window asks of the component: 46 calls.
void BM_RefreshThroughComponent(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    bench::pointAt(veltra);
    veltra.Connect();
    for (auto _ : state)
        bench::refreshCalls(veltra);
}
BENCHMARK(BM_RefreshThroughComponent)->UseRealTime();

// The same three reads with libmodbus alone: the floor.
void BM_RefreshLibmodbusDirect(benchmark::State &state)
{
    bench::threeReadsWithLibmodbus(state);
}
BENCHMARK(BM_RefreshLibmodbusDirect)->UseRealTime();

// One output command as the window makes it: SetDo, then the eight gets.
void BM_OutputCommand(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    bench::pointAt(veltra);
    veltra.Connect();
    bool on = false;
    for (auto _ : state) {
        VELTRALib::RelayRequests block{-1, -1, -1, on ? 1 : 0, -1, -1, -1, -1};
        veltra.SetDo(block);
        for (int n = 1; n <= 8; ++n)
            benchmark::DoNotOptimize(veltra.GetDo(n));
        on = !on;
    }
}
BENCHMARK(BM_OutputCommand)->UseRealTime();

// Connect: resolve, handshake and the identity read.
void BM_Connect(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    bench::pointAt(veltra);
    for (auto _ : state)
        veltra.Connect();
}
BENCHMARK(BM_Connect)->UseRealTime();


// `veltra-cli status` as a whole process: start-up, connect, three reads.
void BM_CliStatusProcess(benchmark::State &state)
{
    const std::string port = std::to_string(bench::unit().port());
    for (auto _ : state)
        if (bench::runProcess({VELTRA_CLI_PATH, "--host", "127.0.0.1", "--port", port, "status"}) != 0) {
            state.SkipWithError("veltra-cli failed");
            break;
        }
}
BENCHMARK(BM_CliStatusProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same inputs, counters and coils read by three mbpoll processes.
void BM_MbpollThreeProcesses(benchmark::State &state)
{
    const std::string port = std::to_string(bench::unit().port());
    const std::vector<std::vector<std::string>> reads = {
        {"-t1", "-r0", "-c16"}, {"-t3:int", "-B", "-r0", "-c16"}, {"-t0", "-r0", "-c10"}};
    for (auto _ : state)
        for (const auto &read : reads) {
            std::vector<std::string> arguments = {"/usr/bin/mbpoll", "-1", "-0", "-p", port};
            arguments.insert(arguments.end(), read.begin(), read.end());
            arguments.push_back("127.0.0.1");
            if (bench::runProcess(arguments) != 0) {
                state.SkipWithError("mbpoll failed");
                return;
            }
        }
}
BENCHMARK(BM_MbpollThreeProcesses)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
