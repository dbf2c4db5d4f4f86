// veltra-cli: the device-access component for scripts and diagnostics.
//
// Exit status: 0 success, 1 an error from the unit (the error line on
// standard error), 2 bad usage. A reader of standard output that goes away
// ends the command quietly with the status it would give otherwise.

#include "modbusveltra.h"
#include "numberederror.h"
#include "transactiontrace.h"
#include "unitstatus.h"
#include "watch.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

const char kUsage[] =
    "usage: veltra-cli [--trace] --host H [--port P] [--timeout MS] status [--json]\n"
    "       veltra-cli [--trace] --host H [--port P] [--timeout MS] do N on|off\n"
    "       veltra-cli [--trace] --host H [--port P] [--timeout MS] do2 N on|off\n"
    "       veltra-cli [--trace] --host H [--port P] [--timeout MS] watch [--interval MS]\n"
    "                  [--format csv|jsonl] [--changes] [--count N] [--events-port P]\n"
    "       veltra-cli [--host H] listen [--port P]\n"
    "  --port P      the unit's Modbus/TCP port (default 20000)\n"
    "  --timeout MS  time-out of connecting and of each answer (default 5000)\n"
    "  --trace       every Modbus transaction on a line of standard error\n"
    "  status        the connection line and all 42 channels\n"
    "  do, do2       switch relay output N (1-8) or TR output N (1-2), then\n"
    "                print the group as the unit reports it\n"
    "  watch         read the unit every --interval MS (default 1000, at least\n"
    "                10) and write one row per reading: CSV with a header\n"
    "                (time, the 42 channels, error, description, kind, text)\n"
    "                or JSON lines (--format jsonl); a failed reading is an\n"
    "                error row and the watch goes on. --changes writes only\n"
    "                readings that differ from the one before; --count N ends\n"
    "                after N readings, SIGINT or SIGTERM otherwise;\n"
    "                --events-port P adds the event datagrams as rows\n"
    "  listen        print each event datagram received on UDP port P\n"
    "                (default 20001) on a line of its own\n";

int usage(const QString &why)
{
    std::fprintf(stderr, "veltra-cli: %s\n%s", why.toLocal8Bit().constData(), kUsage);
    return 2;
}

// Text from the unit or the network on one line: control characters would
// break lines or drive the terminal, so they are shown as \xNN.
QByteArray printable(const QByteArray &text)
{
    QByteArray line;
    for (const char c : text) {
        const auto byte = uchar(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\')
            line += QByteArray("\\x") + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        else
            line += c;
    }
    return line;
}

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
// other write failure (a full disk) would lose output, so it is an error.
int finishOutput(int status)
{
    if (flushOut() || outputError == EPIPE)
        return status;
    std::fprintf(stderr, "veltra-cli: cannot write: %s\n", std::strerror(outputError));
    return 1;
}

void printLine(const QString &line)
{
    writeOut(printable(line.toLocal8Bit()) + '\n');
}

std::optional<qint32> number32(const QString &text)
{
    bool ok = false;
    const qint32 value = text.toInt(&ok, 10);
    return ok ? std::optional<qint32>(value) : std::nullopt;
}

QString onOff(const QVariant &answer) { return answer.toInt() == 1 ? QStringLiteral("ON") : QStringLiteral("OFF"); }

QString channelName(const char *group, int n) { return QStringLiteral("%1%2").arg(QLatin1String(group)).arg(n); }

void printStatus(VELTRALib::VELTRA &unit, bool json)
{
    const veltracli::UnitStatus status = veltracli::readStatus(unit);
    if (json) {
        writeOut(QJsonDocument(veltracli::statusObject(status)).toJson(QJsonDocument::Indented));
        return;
    }
    printLine(status.connectionLine());
    const QStringList &names = veltracli::channelNames();
    for (int i = 0; i < names.size(); ++i)
        printLine(QStringLiteral("%1 %2").arg(names[i], veltracli::channelText(i, status.channels[size_t(i)])));
}

void switchOutput(VELTRALib::VELTRA &unit, bool tr, int channel, bool on)
{
    if (tr) {
        VELTRALib::TrRequests block;
        block.fill(-1);
        block[size_t(channel - 1)] = on ? 1 : 0;
        unit.SetDo2(block);
        for (int n = 1; n <= VELTRALib::kTrChannels; ++n)
            printLine(QStringLiteral("%1 %2").arg(channelName("TR", n), onOff(unit.GetDo2(n))));
    } else {
        VELTRALib::RelayRequests block;
        block.fill(-1);
        block[size_t(channel - 1)] = on ? 1 : 0;
        unit.SetDo(block);
        for (int n = 1; n <= VELTRALib::kRelayChannels; ++n)
            printLine(QStringLiteral("%1 %2").arg(channelName("DO", n), onOff(unit.GetDo(n))));
    }
}

volatile sig_atomic_t stopListening = 0;
void onSignal(int)
{
    stopListening = 1;
    veltracli::Watch::interrupt();
}

void onStopSignals()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// watch [--interval MS] [--format csv|jsonl] [--changes] [--count N] [--events-port P]
std::optional<veltracli::WatchOptions> watchOptions(const QStringList &rest, QString *why)
{
    veltracli::WatchOptions options;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QString &option = rest[i];
        if (option == QLatin1String("--changes")) {
            options.changesOnly = true;
            continue;
        }
        if (i + 1 >= rest.size()) {
            *why = QStringLiteral("watch: %1 needs a value").arg(option);
            return std::nullopt;
        }
        const QString &value = rest[++i];
        const auto n = number32(value);
        if (option == QLatin1String("--interval") && n && *n >= 10) {
            options.intervalMs = *n;
        } else if (option == QLatin1String("--count") && n && *n >= 1) {
            options.count = *n;
        } else if (option == QLatin1String("--events-port") && n && *n >= 1 && *n <= 65535) {
            options.eventsPort = *n;
        } else if (option == QLatin1String("--format") && (value == QLatin1String("csv") || value == QLatin1String("jsonl"))) {
            options.format = value == QLatin1String("csv") ? veltracli::RowFormat::Csv : veltracli::RowFormat::JsonLines;
        } else {
            *why = QStringLiteral("watch: bad %1 %2 (--interval MS at least 10, --count N at least 1, "
                                  "--events-port 1-65535, --format csv|jsonl)")
                       .arg(option, value);
            return std::nullopt;
        }
    }
    return options;
}

int listen(quint16 port)
{
    onStopSignals();

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "veltra-cli: cannot bind UDP port %u: %s\n", unsigned(port), std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "veltra-cli: listening on UDP port %u\n", unsigned(port));
    QByteArray buffer(65536, Qt::Uninitialized);
    while (!stopListening) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) <= 0)
            continue; // a signal: the loop condition decides
        const ssize_t n = ::recv(fd, buffer.data(), size_t(buffer.size()), 0);
        if (n < 0)
            continue;
        writeOut(printable(buffer.left(int(n))) + '\n');
        if (!flushOut())
            break;
    }
    ::close(fd);
    return finishOutput(0);
}

} // namespace

int main(int argc, char *argv[])
{
    // A reader that goes away is seen as EPIPE, not as a fatal signal.
    ::signal(SIGPIPE, SIG_IGN);

    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    QString host;
    qint32 port = 20000;
    qint32 timeout = 5000;
    bool hostGiven = false;
    bool trace = false;
    int i = 0;
    for (; i < args.size() && args[i].startsWith(QLatin1String("--")); i += 2) {
        const QString &option = args[i];
        if (option == QLatin1String("--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == QLatin1String("--trace")) {
            trace = true;
            --i; // takes no value
            continue;
        }
        if (i + 1 >= args.size())
            return usage(QStringLiteral("%1 needs a value").arg(option));
        const QString &value = args[i + 1];
        if (option == QLatin1String("--host")) {
            host = value;
            hostGiven = true;
        } else if (option == QLatin1String("--port") || option == QLatin1String("--timeout")) {
            const auto n = number32(value);
            if (!n)
                return usage(QStringLiteral("%1 needs a whole number").arg(option));
            (option == QLatin1String("--port") ? port : timeout) = *n;
        } else {
            return usage(QStringLiteral("unknown option %1").arg(option));
        }
    }
    if (i >= args.size())
        return usage(QStringLiteral("no command"));
    const QString command = args[i];
    const QStringList rest = args.mid(i + 1);

    if (command == QLatin1String("listen")) {
        quint16 eventPort = 20001;
        if (!rest.isEmpty()) {
            const auto n = rest.size() == 2 && rest[0] == QLatin1String("--port") ? number32(rest[1]) : std::nullopt;
            if (!n || *n < 0 || *n > 65535)
                return usage(QStringLiteral("listen takes only --port P, P from 0 to 65535"));
            eventPort = quint16(*n);
        }
        return listen(eventPort);
    }

    bool json = false;
    std::optional<veltracli::WatchOptions> watch;
    bool tr = false;
    int channel = 0;
    bool on = false;
    if (command == QLatin1String("status")) {
        if (rest.size() > 1 || (rest.size() == 1 && rest[0] != QLatin1String("--json")))
            return usage(QStringLiteral("status takes only --json"));
        json = !rest.isEmpty();
    } else if (command == QLatin1String("watch")) {
        QString why;
        watch = watchOptions(rest, &why);
        if (!watch)
            return usage(why);
    } else if (command == QLatin1String("do") || command == QLatin1String("do2")) {
        tr = command == QLatin1String("do2");
        const int count = tr ? VELTRALib::kTrChannels : VELTRALib::kRelayChannels;
        const auto n = rest.size() == 2 ? number32(rest[0]) : std::nullopt;
        if (!n || *n < 1 || *n > count || (rest[1] != QLatin1String("on") && rest[1] != QLatin1String("off")))
            return usage(QStringLiteral("%1 N on|off, N from 1 to %2").arg(command).arg(count));
        channel = *n;
        on = rest[1] == QLatin1String("on");
    } else {
        return usage(QStringLiteral("unknown command %1").arg(command));
    }
    if (!hostGiven)
        return usage(QStringLiteral("--host is required"));

    VELTRALib::ModbusVeltra unit;
    VELTRALib::TraceWriter traceWriter(stderr);
    if (trace)
        unit.setTransactionObserver(&traceWriter);
    try {
        unit.HostIP(host);
        unit.RemotePort(port);
        unit.TimeOut(timeout);
        if (watch) {
            veltracli::Watch watcher(unit, *watch, STDOUT_FILENO);
            QString why;
            if (!watcher.open(&why)) {
                std::fprintf(stderr, "veltra-cli: cannot bind UDP port %d: %s\n", watch->eventsPort,
                             why.toLocal8Bit().constData());
                return 1;
            }
            onStopSignals();
            return watcher.run();
        }
        if (command == QLatin1String("status"))
            printStatus(unit, json);
        else
            switchOutput(unit, tr, channel, on);
    } catch (const NumberedError &error) {
        flushOut();
        const QString line = QStringLiteral("エラー：'%1' (%2)").arg(error.description()).arg(error.number());
        std::fprintf(stderr, "%s\n", printable(line.toLocal8Bit()).constData());
        return 1;
    }
    return finishOutput(0);
}
