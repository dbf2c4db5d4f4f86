// veltra-unitsim: a simulated I/O unit on Modbus/TCP, driven from its console.

#include "unitcommands.h"
#include "unitsimulator.h"

#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

const char kUsage[] =
    "usage: veltra-unitsim [--listen ADDR] [--port N] [--events HOST:PORT]\n"
    "                      [--auto MS] [--identity VENDOR,PRODUCT,REVISION] [--log]\n"
    "  --listen ADDR   address to listen on (default 127.0.0.1)\n"
    "  --port N        Modbus/TCP port (default 20000)\n"
    "  --events H:P    where event datagrams go (default 127.0.0.1:20001)\n"
    "  --auto MS       toggle a random input every MS milliseconds\n"
    "  --identity V,P,R  the identity answered to function 43\n"
    "  --log           one line per request served on standard error: client,\n"
    "                  function, address, count and the answer\n"
    "Commands are read from standard input; type \"help\" for the list.\n";

int usage(const char *why)
{
    std::fprintf(stderr, "veltra-unitsim: %s\n%s", why, kUsage);
    return 2;
}

void print(const QString &text)
{
    if (text.isEmpty())
        return;
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// HOST:PORT, with an IPv6 host in brackets ([::1]:20001).
bool splitHostPort(const QString &text, QString *host, quint16 *port)
{
    const int colon = int(text.lastIndexOf(QLatin1Char(':')));
    if (colon <= 0)
        return false;
    QString h = text.left(colon);
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    bool ok = false;
    const uint p = text.mid(colon + 1).toUInt(&ok, 10);
    if (!ok || p < 1 || p > 65535 || h.isEmpty())
        return false;
    *host = h;
    *port = quint16(p);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    UnitSimulator::Options options;
    options.port = 20000;
    options.eventHost = QStringLiteral("127.0.0.1");
    options.eventPort = 20001;
    int autoMs = 0;

    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == QLatin1String("--log")) {
            options.log = [](const QString &line) {
                std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
                std::fflush(stderr);
            };
            continue;
        }
        if (i + 1 >= argc)
            return usage("missing value or unknown option");
        const QString value = QString::fromLocal8Bit(argv[++i]);
        bool ok = false;
        if (arg == QLatin1String("--listen")) {
            options.listenAddress = value;
        } else if (arg == QLatin1String("--port")) {
            const uint p = value.toUInt(&ok, 10);
            if (!ok || p > 65535)
                return usage("--port needs a number from 0 to 65535");
            options.port = quint16(p);
        } else if (arg == QLatin1String("--events")) {
            if (!splitHostPort(value, &options.eventHost, &options.eventPort))
                return usage("--events needs HOST:PORT");
        } else if (arg == QLatin1String("--auto")) {
            autoMs = value.toInt(&ok, 10);
            if (!ok || autoMs < 1)
                return usage("--auto needs a period in milliseconds");
        } else if (arg == QLatin1String("--identity")) {
            const QStringList parts = value.split(QLatin1Char(','));
            if (parts.size() != 3)
                return usage("--identity needs VENDOR,PRODUCT,REVISION");
            options.vendor = parts[0];
            options.product = parts[1];
            options.revision = parts[2];
        } else {
            return usage("unknown option");
        }
    }

    if (::pipe2(signalPipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    UnitSimulator unit(options);
    QString error;
    if (!unit.start(&error)) {
        std::fprintf(stderr, "veltra-unitsim: cannot listen on %s port %u: %s\n",
                     options.listenAddress.toLocal8Bit().constData(), unsigned(options.port),
                     error.toLocal8Bit().constData());
        return 1;
    }
    std::fprintf(stderr, "veltra-unitsim: listening on %s port %u\n",
                 options.listenAddress.toLocal8Bit().constData(), unsigned(unit.port()));

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> channel(1, 16);
    using Clock = std::chrono::steady_clock;
    auto nextToggle = Clock::now() + std::chrono::milliseconds(autoMs);
    bool readConsole = true;
    std::string pending;

    for (;;) {
        pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {readConsole ? 0 : -1, POLLIN, 0}};
        int wait = -1;
        if (autoMs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextToggle - Clock::now());
            wait = int(qMax<qint64>(0, left.count()));
        }
        if (::poll(fds, 2, wait) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            char buffer[4096];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) {
                // No console (started in the background): serve until a signal.
                readConsole = false;
            } else {
                pending.append(buffer, size_t(n));
                bool quit = false;
                for (size_t end; !quit && (end = pending.find('\n')) != std::string::npos;) {
                    const auto result = unitsim::runCommand(
                        unit, QString::fromLocal8Bit(pending.data(), qsizetype(end)));
                    pending.erase(0, end + 1);
                    print(result.output);
                    quit = result.quit;
                }
                if (quit)
                    break;
            }
        }
        if (autoMs > 0 && Clock::now() >= nextToggle) {
            const int n = channel(random);
            unit.setInput(n, !unit.input(n));
            nextToggle += std::chrono::milliseconds(autoMs);
        }
    }
    unit.stop();
    return 0;
}
