// The component against the in-process simulator, side by side with the same
// work done by libmodbus directly or by mbpoll, so that the ratio between
// neighbours in one run is the figure, not the absolute times.

#include "modbusveltra.h"
#include "unitsimulator.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace {

// One simulator on a free loopback port for the whole run.
UnitSimulator &started()
{
    static UnitSimulator sim;
    static const bool ok = [] {
        sim.setInput(3, true);
        sim.setCounter(2, -5);
        return sim.start();
    }();
    if (!ok)
        std::abort();
    return sim;
}

void pointAt(VELTRALib::ModbusVeltra &veltra)
{
    veltra.HostIP(QStringLiteral("127.0.0.1"));
    veltra.RemotePort(started().port());
    veltra.TimeOut(5000);
}

// What one refresh of the window asks of the component: 46 calls.
void BM_RefreshThroughComponent(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    pointAt(veltra);
    veltra.Connect();
    for (auto _ : state) {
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
}
BENCHMARK(BM_RefreshThroughComponent)->UseRealTime();

// The same three reads with libmodbus alone: the floor.
void BM_RefreshLibmodbusDirect(benchmark::State &state)
{
    const std::string port = std::to_string(started().port());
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
BENCHMARK(BM_RefreshLibmodbusDirect)->UseRealTime();

// One output command as the window makes it: SetDo, then the eight gets.
void BM_OutputCommand(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    pointAt(veltra);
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
    pointAt(veltra);
    for (auto _ : state)
        veltra.Connect();
}
BENCHMARK(BM_Connect)->UseRealTime();

int runProcess(const std::vector<std::string> &arguments)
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

// `veltra-cli status` as a whole process: start-up, connect, three reads.
void BM_CliStatusProcess(benchmark::State &state)
{
    const std::string port = std::to_string(started().port());
    for (auto _ : state)
        if (runProcess({VELTRA_CLI_PATH, "--host", "127.0.0.1", "--port", port, "status"}) != 0) {
            state.SkipWithError("veltra-cli failed");
            break;
        }
}
BENCHMARK(BM_CliStatusProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same inputs, counters and coils read by three mbpoll processes.
void BM_MbpollThreeProcesses(benchmark::State &state)
{
    const std::string port = std::to_string(started().port());
    const std::vector<std::vector<std::string>> reads = {
        {"-t1", "-r0", "-c16"}, {"-t3:int", "-B", "-r0", "-c16"}, {"-t0", "-r0", "-c10"}};
    for (auto _ : state)
        for (const auto &read : reads) {
            std::vector<std::string> arguments = {"/usr/bin/mbpoll", "-1", "-0", "-p", port};
            arguments.insert(arguments.end(), read.begin(), read.end());
            arguments.push_back("127.0.0.1");
            if (runProcess(arguments) != 0) {
                state.SkipWithError("mbpoll failed");
                return;
            }
        }
}
BENCHMARK(BM_MbpollThreeProcesses)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
