#pragma once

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

// Pulses are bounded so that a typo cannot leave an output on for long.
constexpr int kMinPulseMs = 50;
constexpr int kMaxPulseMs = 60000;

struct CommandLine {
    bool help = false;
    QString error; // bad usage: one line, then the usage text, status 2

    bool trace = false;
    QString host;
    qint32 port = 20000;
    qint32 timeout = 5000;

    Command command = Command::Status;
    bool json = false;
    OutputCommand output;
    WatchOptions watch;
    quint16 listenPort = 20001;
};

// arguments[0] is the program's name.
CommandLine parseCommandLine(const QStringList &arguments);
QByteArray usageText();

} // namespace veltracli
