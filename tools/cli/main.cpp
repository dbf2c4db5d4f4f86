// veltra-cli: the device-access component for scripts and diagnostics.
//
// Exit status: 0 success, 1 an error from the unit (the error line on
// standard error) or an output the unit did not take, 2 bad usage, 3 a pulse
// cut short by a signal (the output switched off and read back so). A reader
// of standard output that goes away ends the command quietly with the status
// it would give otherwise.

#include "commandline.h"
#include "datagramreceiver.h"
#include "modbusveltra.h"
#include "numberederror.h"
#include "standarddescriptors.h"
#include "stopsignals.h"
#include "transactiontrace.h"
#include "unitstatus.h"
#include "unittext.h"
#include "watch.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

// The first failed write to standard output, kept because errno does not
// last until the end of the command.
int outputError = 0;

void writeOut(const QByteArray &bytes)
{
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()) && !outputError)
        outputError = errno;
}

bool flushOut()
{
    if (std::fflush(stdout) != 0 && !outputError)
        outputError = errno;
    return outputError == 0;
}

// A closed pipe is the reader's choice and leaves the status as it is; any
// other write failure (a full disk, a closed standard output) would lose
// output, so it is an error.
int finishOutput(int status)
{
    if (flushOut() || outputError == EPIPE)
        return status;
    std::fprintf(stderr, "veltra-cli: cannot write: %s\n", std::strerror(outputError));
    return 1;
}

// Text from the unit or the network on one line of the terminal.
void printLine(const QString &line)
{
    writeOut(unittext::escaped(line).toLocal8Bit() + '\n');
}

void printError(const QString &message)
{
    std::fprintf(stderr, "veltra-cli: %s\n", unittext::escaped(message).toLocal8Bit().constData());
}

void printStatus(VELTRALib::VELTRA &unit, bool json)
{
    const VELTRALib::UnitStatus status = VELTRALib::readStatus(unit);
    if (json) {
        writeOut(VELTRALib::statusObject(status).indented());
        return;
    }
    printLine(status.connectionLine());
    const QStringList &names = VELTRALib::channelNames();
    for (int i = 0; i < names.size(); ++i)
        printLine(QStringLiteral("%1 %2").arg(names[i], VELTRALib::channelText(i, status.channels[size_t(i)])));
}

constexpr int kPulseCutShort = 3;
// What stops a watch or a listener: ^C and the service manager, as before.
constexpr int kWatchStopSignals[] = {SIGINT, SIGTERM};

bool catchSignals(std::span<const int> caught, std::span<const int> ignored)
{
    QString error;
    if (process::StopSignals::install(caught, ignored, &error))
        return true;
    printError(QStringLiteral("cannot catch the stop signals: %1").arg(error));
    return false;
}

bool stopRequested() { return process::StopSignals::requested(); }

// Sleeps for the pulse, or less when a signal asks to stop: the output is
// switched off either way. True when the whole pulse was waited.
bool pulseWait(int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopRequested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        pollfd p{process::StopSignals::fd(), POLLIN, 0};
        ::poll(&p, 1, int(left.count()));
    }
    return false;
}

// Writes one output and reads its group back; prints the group and tells
// when the unit did not take the request. Returns whether it did.
bool switchOutput(VELTRALib::VELTRA &unit, const veltracli::OutputCommand &command, bool on)
{
    const QString group = command.tr ? QStringLiteral("TR") : QStringLiteral("DO");
    const int channels = command.tr ? VELTRALib::kTrChannels : VELTRALib::kRelayChannels;
    qint32 state = 0;
    if (command.tr) {
        VELTRALib::TrRequests block;
        block.fill(-1);
        block[size_t(command.channel - 1)] = on ? 1 : 0;
        unit.SetDo2(block);
    } else {
        VELTRALib::RelayRequests block;
        block.fill(-1);
        block[size_t(command.channel - 1)] = on ? 1 : 0;
        unit.SetDo(block);
    }
    for (int n = 1; n <= channels; ++n) {
        const qint32 value = (command.tr ? unit.GetDo2(n) : unit.GetDo(n)).toInt();
        if (n == command.channel)
            state = value;
        printLine(QStringLiteral("%1%2 %3").arg(group).arg(n).arg(unittext::onOff(value)));
    }
    if ((state == 1) == on)
        return true;
    printError(QStringLiteral("%1%2 is %3 after %4 was asked")
                   .arg(group)
                   .arg(command.channel)
                   .arg(unittext::onOff(state), on ? QStringLiteral("ON") : QStringLiteral("OFF")));
    return false;
}

int runOutput(VELTRALib::VELTRA &unit, const veltracli::OutputCommand &command)
{
    if (command.pulseMs == 0)
        return switchOutput(unit, command, command.on) ? 0 : 1;
    // Every signal that would end the program, a closed terminal included,
    // ends the pulse early instead, with the output switched off; the stray
    // ones do nothing.
    if (!catchSignals(process::kStopSignals, process::kStraySignals))
        return 1;
    if (!switchOutput(unit, command, true))
        return 1;
    flushOut();
    const bool whole = pulseWait(command.pulseMs);
    if (!switchOutput(unit, command, false))
        return 1;
    if (whole)
        return 0;
    printError(QStringLiteral("pulse cut short by a signal; switched off"));
    return kPulseCutShort;
}

int listen(quint16 port)
{
    if (!catchSignals(kWatchStopSignals, {}))
        return 1;
    events::DatagramReceiver receiver;
    if (const int error = receiver.bind(port)) {
        printError(QStringLiteral("cannot bind UDP port %1: %2").arg(port).arg(QString::fromLocal8Bit(std::strerror(error))));
        return 1;
    }
    std::fprintf(stderr, "veltra-cli: listening on UDP port %u\n", unsigned(receiver.port()));
    events::Datagram datagram;
    while (!stopRequested()) {
        pollfd p{receiver.fd(), POLLIN, 0};
        if (::poll(&p, 1, -1) <= 0)
            continue; // a signal: the loop condition decides
        while (receiver.receive(datagram))
            printLine(datagram.text());
        if (!flushOut())
            break;
    }
    return finishOutput(0);
}

} // namespace

int main(int argc, char *argv[])
{
    process::occupyClosedStandardDescriptors();
    // A reader that goes away is seen as EPIPE, not as a fatal signal.
    ::signal(SIGPIPE, SIG_IGN);

    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    const veltracli::CommandLine line = veltracli::parseCommandLine(args);
    if (line.help) {
        writeOut(veltracli::usageText());
        return finishOutput(0);
    }
    if (!line.error.isEmpty()) {
        std::fprintf(stderr, "veltra-cli: %s\n%s", unittext::escaped(line.error).toLocal8Bit().constData(),
                     veltracli::usageText().constData());
        return 2;
    }
    if (line.command == veltracli::Command::Listen)
        return listen(line.listenPort);

    VELTRALib::ModbusVeltra unit;
    VELTRALib::TraceWriter traceWriter(stderr);
    if (line.trace)
        unit.setTransactionObserver(&traceWriter);
    int status = 0;
    try {
        unit.HostIP(line.host);
        unit.RemotePort(line.port);
        unit.TimeOut(line.timeout);
        switch (line.command) {
        case veltracli::Command::Watch: {
            veltracli::Watch watcher(unit, line.watch, STDOUT_FILENO);
            QString why;
            if (!watcher.open(&why)) {
                printError(QStringLiteral("cannot bind UDP port %1: %2").arg(line.watch.eventsPort).arg(why));
                return 1;
            }
            process::StopSignals::setHook(&veltracli::Watch::interrupt);
            if (!catchSignals(kWatchStopSignals, {}))
                return 1;
            return watcher.run();
        }
        case veltracli::Command::Status:
            printStatus(unit, line.json);
            break;
        case veltracli::Command::Output:
            status = runOutput(unit, line.output);
            break;
        case veltracli::Command::Listen:
            break;
        }
    } catch (const NumberedError &error) {
        flushOut();
        std::fprintf(stderr, "%s\n", unittext::escaped(unittext::errorLine(error)).toLocal8Bit().constData());
        return 1;
    }
    return finishOutput(status);
}
