// veltra-cli: the device-access component for scripts and diagnostics.
//
// Exit status: 0 success, 1 an error from the unit (the error line on
// standard error), 2 bad usage.

#include "modbusveltra.h"
#include "numberederror.h"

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
    "usage: veltra-cli --host H [--port P] [--timeout MS] status [--json]\n"
    "       veltra-cli --host H [--port P] [--timeout MS] do N on|off\n"
    "       veltra-cli --host H [--port P] [--timeout MS] do2 N on|off\n"
    "       veltra-cli [--host H] listen [--port P]\n"
    "  --port P      the unit's Modbus/TCP port (default 20000)\n"
    "  --timeout MS  time-out of connecting and of each answer (default 5000)\n"
    "  status        the connection line and all 42 channels\n"
    "  do, do2       switch relay output N (1-8) or TR output N (1-2), then\n"
    "                print the group as the unit reports it\n"
    "  listen        print each event datagram received on UDP port P\n"
    "                (default 20001) on a line of its own\n";

int usage(const QString &why)
{
    std::fprintf(stderr, "veltra-cli: %s\n%s", why.toLocal8Bit().constData(), kUsage);
    return 2;
}

void printLine(const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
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
    unit.GetStatus();
    const QString host = unit.InfoText1().toString();
    const QString port = unit.InfoText2().toString();
    const QString identity = unit.InfoText3().toString();
    const QString connection = QStringLiteral("CONNECT VELTRA   %1  %2  %3").arg(host, port, identity);
    QJsonObject object{{QStringLiteral("connection"), connection},
                       {QStringLiteral("host"), host},
                       {QStringLiteral("port"), port},
                       {QStringLiteral("identity"), identity}};
    QStringList lines{connection};
    auto add = [&](const QString &name, const QJsonValue &value, const QString &text) {
        object.insert(name, value);
        lines << QStringLiteral("%1 %2").arg(name, text);
    };
    for (int n = 1; n <= VELTRALib::kInputChannels; ++n)
        add(channelName("DI", n), onOff(unit.GetDi(n)), onOff(unit.GetDi(n)));
    for (int n = 1; n <= VELTRALib::kInputChannels; ++n) {
        const qint32 count = unit.GetDiCnt(n).toInt();
        add(channelName("CNT", n), count, QString::number(count));
    }
    for (int n = 1; n <= VELTRALib::kRelayChannels; ++n)
        add(channelName("DO", n), onOff(unit.GetDo(n)), onOff(unit.GetDo(n)));
    for (int n = 1; n <= VELTRALib::kTrChannels; ++n)
        add(channelName("TR", n), onOff(unit.GetDo2(n)), onOff(unit.GetDo2(n)));
    if (json)
        std::fputs(QJsonDocument(object).toJson(QJsonDocument::Indented).constData(), stdout);
    else
        for (const QString &line : lines)
            printLine(line);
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
void onSignal(int) { stopListening = 1; }

// One datagram on one line: control characters would break lines or drive
// the terminal, so they are shown as \xNN.
QByteArray printable(const QByteArray &datagram)
{
    QByteArray line;
    for (const char c : datagram) {
        const auto byte = uchar(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\')
            line += QByteArray("\\x") + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        else
            line += c;
    }
    return line;
}

int listen(quint16 port)
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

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
        const QByteArray line = printable(buffer.left(int(n)));
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    QString host;
    qint32 port = 20000;
    qint32 timeout = 5000;
    bool hostGiven = false;
    int i = 0;
    for (; i < args.size() && args[i].startsWith(QLatin1String("--")); i += 2) {
        const QString &option = args[i];
        if (option == QLatin1String("--help")) {
            std::fputs(kUsage, stdout);
            return 0;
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
    bool tr = false;
    int channel = 0;
    bool on = false;
    if (command == QLatin1String("status")) {
        if (rest.size() > 1 || (rest.size() == 1 && rest[0] != QLatin1String("--json")))
            return usage(QStringLiteral("status takes only --json"));
        json = !rest.isEmpty();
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
    try {
        unit.HostIP(host);
        unit.RemotePort(port);
        unit.TimeOut(timeout);
        if (command == QLatin1String("status"))
            printStatus(unit, json);
        else
            switchOutput(unit, tr, channel, on);
    } catch (const NumberedError &error) {
        std::fflush(stdout);
        const QString line = QStringLiteral("エラー：'%1' (%2)").arg(error.description()).arg(error.number());
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
