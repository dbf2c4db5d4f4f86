#pragma once

// What the benchmarks share: one simulated unit on a free loopback port for
// the whole run, a component pointed at it, the 46 calls of one refresh, and
// the same three reads made with libmodbus alone (the floor every ratio is
// taken against).

#include "unitsimulator.h"
#include "veltra.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace bench {

inline UnitSimulator &unit()
{
    static UnitSimulator sim;
    static const bool ok = [] {
        sim.setInput(3, true);
        sim.setCounter(2, -5);
        sim.setRelay(4, true);
        return sim.start();
    }();
    if (!ok)
        std::abort();
    return sim;
}

inline void pointAt(VELTRALib::VELTRA &veltra)
{
    veltra.HostIP(QStringLiteral("127.0.0.1"));
    veltra.RemotePort(unit().port());
    veltra.TimeOut(5000);
}

// What one refresh of the window asks of the component.
inline void refreshCalls(VELTRALib::VELTRA &veltra)
{
    veltra.GetStatus();
    benchmark::DoNotOptimize(veltra.InfoText1());
    benchmark::DoNotOptimize(veltra.InfoText2());
    benchmark::DoNotOptimize(veltra.InfoText3());
    for (int n = 1; n <= 16; ++n)
        benchmark::DoNotOptimize(veltra.GetDi(n));
    for (int n = 1; n <= 16; ++n)
        benchmark::DoNotOptimize(veltra.GetDiCnt(n));
    for (int n = 1; n <= 8; ++n)
        benchmark::DoNotOptimize(veltra.GetDo(n));
    for (int n = 1; n <= 2; ++n)
        benchmark::DoNotOptimize(veltra.GetDo2(n));
}

// The three reads of a status refresh with libmodbus directly.
inline void threeReadsWithLibmodbus(benchmark::State &state)
{
    const std::string port = std::to_string(unit().port());
    modbus_t *ctx = modbus_new_tcp_pi("127.0.0.1", port.c_str());
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        state.SkipWithError("connect failed");
        modbus_free(ctx);
        return;
    }
    uint8_t inputs[16];
    uint16_t registers[32];
    uint8_t coils[10];
    for (auto _ : state) {
        if (modbus_read_input_bits(ctx, 0, 16, inputs) != 16 || modbus_read_input_registers(ctx, 0, 32, registers) != 32
            || modbus_read_bits(ctx, 0, 10, coils) != 10) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(inputs);
        benchmark::DoNotOptimize(registers);
        benchmark::DoNotOptimize(coils);
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

// Runs a program to its end with its standard output to /dev/null; its exit
// status, or -1 when it could not start or did not exit.
inline int runProcess(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const auto &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The body of a benchmark program's main() once it has made the Qt
// application its benchmarks need: the arguments, the run, the exit status.
inline int runBenchmarks(int &argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
