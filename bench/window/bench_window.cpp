// A refresh and an output command through the main window (click to last
// indicator written) side by side with the same calls on the component
// alone, against the in-process simulator on 127.0.0.1. The ratio between
// neighbours in one run is the figure.

#include "benchunit.h"
#include "frmmain.h"
#include "frmsetenv.h"
#include "globals.h"
#include "modbusveltra.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

// The window as the start-up leaves it, connected by one refresh beforehand.
struct ShownWindow {
    frmSetEnv settings;
    std::unique_ptr<frmMain> window;

    ShownWindow()
    {
        using namespace basVELTRA_sample01;
        gHostIP = QStringLiteral("127.0.0.1");
        gRemotePort = bench::unit().port();
        gInterval = 3;
        gTimeOut = 5000;
        gEvtRcvPort = 0;
        window = std::make_unique<frmMain>(std::make_unique<VELTRALib::ModbusVeltra>(), settings);
        window->Load();
        window->show();
        button(QStringLiteral("cmdGet"))->click();
        QCoreApplication::processEvents();
    }
    QPushButton *button(const QString &name) const { return window->findChild<QPushButton *>(name); }
    QString statusLine() const { return window->findChild<QLabel *>(QStringLiteral("sbrMain.Panels(1)"))->text(); }
};

// Repaints happen between iterations, outside the measured time, as the
// event loop would do them after the click.
void settle(benchmark::State &state)
{
    state.PauseTiming();
    QCoreApplication::processEvents();
    state.ResumeTiming();
}

void BM_RefreshComponentOnly(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    bench::pointAt(veltra);
    veltra.Connect();
    for (auto _ : state) {
        bench::refreshCalls(veltra);
        settle(state);
    }
}
BENCHMARK(BM_RefreshComponentOnly)->UseRealTime();

void BM_RefreshThroughWindow(benchmark::State &state)
{
    ShownWindow shown;
    QPushButton *cmdGet = shown.button(QStringLiteral("cmdGet"));
    for (auto _ : state) {
        cmdGet->click();
        settle(state);
    }
    if (!shown.statusLine().startsWith(QStringLiteral("CONNECT VELTRA")))
        state.SkipWithError("refresh failed");
}
BENCHMARK(BM_RefreshThroughWindow)->UseRealTime();

void BM_OutputComponentOnly(benchmark::State &state)
{
    VELTRALib::ModbusVeltra veltra;
    bench::pointAt(veltra);
    veltra.Connect();
    VELTRALib::RelayRequests requests{-1, -1, -1, 1, -1, -1, -1, -1};
    for (auto _ : state) {
        veltra.SetDo(requests);
        for (int n = 1; n <= 8; ++n)
            benchmark::DoNotOptimize(veltra.GetDo(n));
        settle(state);
    }
}
BENCHMARK(BM_OutputComponentOnly)->UseRealTime();

void BM_OutputThroughWindow(benchmark::State &state)
{
    ShownWindow shown;
    QPushButton *on = shown.button(QStringLiteral("cmdDoOn(3)"));
    for (auto _ : state) {
        on->click();
        settle(state);
    }
    if (shown.statusLine().startsWith(QStringLiteral("エラー")))
        state.SkipWithError("output command failed");
}
BENCHMARK(BM_OutputThroughWindow)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return bench::runBenchmarks(argc, argv);
}
