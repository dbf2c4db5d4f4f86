#pragma once

#include "defaults.h"
#include "watch.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// veltra-cli's command line: the options before the command, the command and
// its own options, read with QCommandLineParser.
namespace veltracli {

enum class Command { Status, Output, Watch, Listen };

struct OutputCommand {
    bool tr = false; // do2: a TR output; do: a relay
    int channel = 0;
    bool on = false;
    int pulseMs = 0; // do N pulse MS: on, then off after MS
};

using VELTRALib::defaults::kMaxPulseMs;
using VELTRALib::defaults::kMinPulseMs;

struct CommandLine {
    bool help = false;
    QString error; // bad usage: one line, then the usage text, status 2

    bool trace = false;
    QString host;
    qint32 port = VELTRALib::defaults::kUnitPort;
    qint32 timeout = VELTRALib::defaults::kTimeoutMs;

    Command command = Command::Status;
    bool json = false;
    OutputCommand output;
    WatchOptions watch;
    quint16 listenPort = VELTRALib::defaults::kEventPort;
};

// arguments[0] is the program's name.
CommandLine parseCommandLine(const QStringList &arguments);
QByteArray usageText();

} // namespace veltracli
