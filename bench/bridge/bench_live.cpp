// How soon and at what cost veltra-bridge passes a change on, as its own
// process against the in-process simulator with a broker of its own and
// event-stream clients on loopback sockets.
//
// BM_ChangeToMqttAndStream: events on, polling at 1000 ms; an input changed
//   at the simulator until a subscriber has its MQTT message and a stream
//   client its change message, both timed; median and 99th percentile over
//   100 changes.
// BM_DatagramFlood: datagrams as fast as one thread sends them for 3 s; the
//   unit's reads a second against the one a gap that is allowed.
// BM_CpuPerReading: the bridge at 100 ms with MQTT and 10 stream clients
//   beside a bare poll (the same three reads with libmodbus, on the same
//   drift-free schedule, in a process of its own), both over the same 60 s;
//   BM_CpuPerReadingSimulatorApart the same against veltra-unitsim run as a
//   process of its own, BM_CpuPerReadingSteady with no input changed.
// BM_ThousandStreams: 1,000 stream clients and polling at 100 ms; the delay
//   from each reading to each client's change, the readings against the
//   schedule's slots, and the bridge's CPU per reading with 10 clients and
//   with 1,000 in turn (the difference per client).
// BM_Qos1Command: a QoS 1 command until the state read back is published,
//   with the broker's default and with set_tcp_nodelay.
// BM_FreshAfterOutage: the unit gone for 10 s; from its return until
//   GET /api/v1/status shows a change made meanwhile (four outages).

#include "benchunit.h"
#include "bridgeprocess.h"
#include "mqttbench.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QUdpSocket>

#include <modbus.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using benchbridge::BridgeProcess;
using benchbridge::Broker;
using benchbridge::startBrokerAndBridge;
using benchbridge::Clock;
using benchbridge::figuresOf;
using benchbridge::Subscriber;

// Where the bridge listens for the simulator's datagrams.
quint16 eventsPortFor()
{
    static const quint16 port = [] {
        QUdpSocket probe;
        probe.bind(QHostAddress::LocalHost, 0);
        return probe.localPort();
    }();
    bench::unit().setEventTarget(QStringLiteral("127.0.0.1"), port);
    return port;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(double(values.size()) * p))];
}

// A change message as a client saw it: when, and the reading's own time.
struct Receipt {
    Clock::time_point at;
    qint64 atEpochMs = 0;
    qint64 readingEpochMs = 0;
};

// Event-stream clients on one epoll thread; each notes the change messages
// that carry the watched channel.
class StreamClients
{
public:
    explicit StreamClients(std::string channel) : m_needle("\"" + channel + "\":") {}
    ~StreamClients()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (const int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
        if (m_epoll >= 0)
            ::close(m_epoll);
    }

    // Connects in batches, each waiting for its snapshots: a burst of
    // connections beyond the server's cap of request connections would be
    // refused before their streams start.
    bool connect(quint16 port, int count)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_buffers.resize(size_t(count));
        m_receipts.resize(size_t(count));
        m_fds.assign(size_t(count), -1);
        m_thread = std::thread([this] { run(); });
        const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
                || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
                if (fd >= 0)
                    ::close(fd);
                return false;
            }
            m_fds[size_t(i)] = fd;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = uint32_t(i);
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
            if ((i + 1) % 100 == 0 || i + 1 == count) {
                const auto end = Clock::now() + std::chrono::seconds(10);
                while (snapshots() < i + 1) {
                    if (Clock::now() > end)
                        return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        }
        return true;
    }

    // Clients that have had at least n change messages of the channel.
    int clientsWith(size_t n)
    {
        std::lock_guard lock(m_mutex);
        return int(std::count_if(m_receipts.begin(), m_receipts.end(), [&](const auto &r) { return r.size() >= n; }));
    }
    int snapshots()
    {
        std::lock_guard lock(m_mutex);
        return m_snapshots;
    }
    // Waits until every client has had n such messages.
    bool waitAll(size_t n, std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        while (clientsWith(n) < int(m_fds.size())) {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    std::vector<std::vector<Receipt>> receipts()
    {
        std::lock_guard lock(m_mutex);
        return m_receipts;
    }

private:
    void run()
    {
        std::vector<epoll_event> events(1024);
        std::vector<std::pair<size_t, std::string>> got;
        char chunk[65536];
        while (!m_stop) {
            const int n = ::epoll_wait(m_epoll, events.data(), int(events.size()), 50);
            // Everything ready is read and stamped first, parsed after, so
            // that parsing one client's messages does not delay another's.
            got.clear();
            for (int e = 0; e < n; ++e) {
                const size_t i = events[size_t(e)].data.u32;
                const ssize_t length = ::recv(m_fds[i], chunk, sizeof chunk, MSG_DONTWAIT);
                if (length > 0)
                    got.emplace_back(i, std::string(chunk, size_t(length)));
            }
            const Clock::time_point at = Clock::now();
            const qint64 atEpochMs = QDateTime::currentMSecsSinceEpoch();
            for (auto &[i, bytes] : got) {
                std::string &buffer = m_buffers[i];
                buffer += bytes;
                for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                    const std::string message = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    take(i, message, at, atEpochMs);
                }
            }
        }
    }

    void take(size_t client, const std::string &message, Clock::time_point at, qint64 atEpochMs)
    {
        if (message.find("event: snapshot") != std::string::npos) {
            std::lock_guard lock(m_mutex);
            ++m_snapshots;
            return;
        }
        if (message.find("event: change") == std::string::npos || message.find(m_needle) == std::string::npos)
            return;
        Receipt receipt{at, atEpochMs, 0};
        const size_t time = message.find("\"time\":\"");
        if (time != std::string::npos) {
            const std::string iso = message.substr(time + 8, 29);
            auto known = m_parsed.find(iso);
            if (known == m_parsed.end()) {
                if (m_parsed.size() > 64)
                    m_parsed.clear();
                known = m_parsed
                            .emplace(iso, QDateTime::fromString(QString::fromStdString(iso), Qt::ISODateWithMs)
                                              .toMSecsSinceEpoch())
                            .first;
            }
            receipt.readingEpochMs = known->second;
        }
        std::lock_guard lock(m_mutex);
        m_receipts[client].push_back(receipt);
    }

    std::string m_needle;
    int m_epoll = -1;
    std::vector<int> m_fds;
    std::vector<std::string> m_buffers;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::vector<Receipt>> m_receipts;
    int m_snapshots = 0;
    std::map<std::string, qint64> m_parsed; // the reading times seen, parsed once
};

// One GET on the bridge's HTTP port with Connection: close, the whole answer
// (head and body); empty when it cannot be had.
std::string httpGet(quint16 port, const char *path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[16384];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            text.append(buffer, size_t(n));
    }
    ::close(fd);
    return text;
}

// The text of the string member name in GET /api/v1/status, empty when it
// cannot be had.
std::string statusText(quint16 port, const std::string &name)
{
    const std::string text = httpGet(port, "/api/v1/status");
    const std::string key = "\"" + name + "\": \"";
    const size_t at = text.find(key);
    return at == std::string::npos ? std::string() : text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
}

// The bridge's readings so far, from its own metrics (the reads of inputs
// that succeeded).
double readingsOf(const BridgeProcess &bridge)
{
    const std::string text = httpGet(bridge.httpPort, "/metrics");
    const std::string key = "veltra_requests_total{function=\"read_discrete_inputs\",outcome=\"ok\"} ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
}

// Where in its slot of intervalMs the bridge's readings begin, in
// milliseconds of the wall clock (their time stamps); -1 when it cannot be
// had.
int readingPhaseMs(quint16 port, int intervalMs)
{
    const QDateTime time =
        QDateTime::fromString(QString::fromStdString(statusText(port, "time")), Qt::ISODateWithMs);
    return time.isValid() ? int(time.toMSecsSinceEpoch() % intervalMs) : -1;
}

bool toggleUntilSeen(Subscriber &subscriber, StreamClients &clients, int input, bool on, size_t nth,
                     std::vector<double> &mqtt, std::vector<double> &stream)
{
    const std::string topic = "veltra/bench/di/" + std::to_string(input);
    const auto changed = Clock::now();
    bench::unit().setInput(input, on);
    const auto got = subscriber.waitFor(topic, on ? "ON" : "OFF", std::chrono::seconds(5));
    if (!got || !clients.waitAll(nth, std::chrono::seconds(5)))
        return false;
    mqtt.push_back(std::chrono::duration<double, std::milli>(*got - changed).count());
    stream.push_back(std::chrono::duration<double, std::milli>(clients.receipts()[0][nth - 1].at - changed).count());
    return true;
}

void BM_ChangeToMqttAndStream(benchmark::State &state)
{
    Broker broker;
    BridgeProcess bridge;
    if (!startBrokerAndBridge(state, broker, bridge, 1000,
                              {QStringLiteral("--events-port"), QString::number(eventsPortFor())},
                              QStringLiteral("set_tcp_nodelay true\n")))
        return;
    Subscriber subscriber;
    StreamClients clients("DI7");
    bench::unit().setInput(7, false);
    if (!subscriber.start(broker.port, "veltra/bench/di/7") || !clients.connect(bridge.httpPort, 1)
        || !subscriber.waitFor("veltra/bench/di/7", "OFF", std::chrono::seconds(5))) {
        state.SkipWithError("the subscriber or the stream client did not connect");
        return;
    }
    std::vector<double> mqtt;
    std::vector<double> stream;
    bool on = false;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            on = !on;
            // Spread evenly over the polling interval: 1 to 1000 ms after the last change.
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + (i * 379) % 1000));
            if (!toggleUntilSeen(subscriber, clients, 7, on, size_t(i + 1), mqtt, stream)) {
                state.SkipWithError("a change was not passed on");
                return;
            }
        }
    }
    state.counters["mqtt_median_ms"] = percentile(mqtt, 0.5);
    state.counters["mqtt_p99_ms"] = percentile(mqtt, 0.99);
    state.counters["stream_median_ms"] = percentile(stream, 0.5);
    state.counters["stream_p99_ms"] = percentile(stream, 0.99);
}
BENCHMARK(BM_ChangeToMqttAndStream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DatagramFlood(benchmark::State &state)
{
    BridgeProcess bridge;
    const int gapMs = 10;
    if (!bridge.start({QStringLiteral("--interval"), QStringLiteral("1000"), QStringLiteral("--events-port"),
                       QString::number(eventsPortFor()), QStringLiteral("--event-read-gap"), QString::number(gapMs)})) {
        state.SkipWithError("the bridge did not start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(eventsPortFor());
    double seconds = 0;
    quint64 sent = 0;
    quint64 requests = 0;
    for (auto _ : state) {
        const quint64 before = bench::unit().requestCount();
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(3);
        while (Clock::now() < end) {
            static const char text[] = "DI05 ON CNT=1";
            if (::sendto(fd, text, sizeof text - 1, 0, reinterpret_cast<sockaddr *>(&address), sizeof address) > 0)
                ++sent;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        requests = bench::unit().requestCount() - before;
    }
    ::close(fd);
    state.counters["datagrams_per_s"] = double(sent) / seconds;
    state.counters["reads_per_s"] = double(requests) / 3.0 / seconds;
    state.counters["allowed_per_s"] = 1000.0 / gapMs + 1.0; // one a gap, and the schedule's
}
BENCHMARK(BM_DatagramFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The interval of the CPU benchmarks' polling, the bridge's and the bare poll's.
constexpr int kBarePollMs = 100;

// The bare poll: the three reads with libmodbus on the drift-free 100 ms
// schedule, `readings` times; prints its CPU seconds. Run as
// bench_live --bare-poll PORT READINGS START_MS, a process of its own. Its
// readings begin START_MS into each 100 ms of the wall clock (-1: at once),
// so that they keep away from the bridge's: one poll's reads just after the
// other's find the kernel's and the simulator's paths warm: on one CPU the
// second costs about half as much.
int barePoll(const char *port, int readings, int startMs)
{
    modbus_t *ctx = modbus_new_tcp_pi("127.0.0.1", port);
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0)
        return 1;
    uint8_t inputs[16];
    uint16_t registers[32];
    uint8_t coils[10];
    if (startMs >= 0) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const qint64 slot = qint64(kBarePollMs) * 1'000'000;
        const qint64 nowNs = qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        // The slot after next, so that the connect is well behind it.
        const qint64 startNs = (nowNs / slot + 2) * slot + qint64(startMs) * 1'000'000;
        const timespec start{time_t(startNs / 1'000'000'000), long(startNs % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &start, nullptr);
    }
    // Counted from here: the process's start and the connect are not the
    // poll's, as the bridge's start is not in its window.
    const auto cpuSeconds = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    const double started = cpuSeconds();
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < readings; ++i) {
        modbus_read_input_bits(ctx, 0, 16, inputs);
        modbus_read_input_registers(ctx, 0, 32, registers);
        modbus_read_bits(ctx, 0, 10, coils);
        next.tv_nsec += kBarePollMs * 1000 * 1000;
        if (next.tv_nsec >= 1000 * 1000 * 1000) {
            next.tv_nsec -= 1000 * 1000 * 1000;
            ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    const double spent = cpuSeconds() - started;
    modbus_close(ctx);
    modbus_free(ctx);
    std::printf("%.6f\n", spent);
    return 0;
}

// CPU per reading of the bridge (all its threads, and split) beside the bare
// poll, both polling the unit at unitPort at 100 ms; setInput9, when given,
// toggles an input once a second, so that the stream and MQTT carry
// something; without it the unit stands still, and what is measured is the
// readings alone.
void cpuPerReading(benchmark::State &state, quint16 unitPort, const std::function<void(bool)> &setInput9)
{
    Broker broker;
    BridgeProcess bridge;
    bridge.unitPort = unitPort;
    if (!startBrokerAndBridge(state, broker, bridge, kBarePollMs))
        return;
    StreamClients clients("DI9");
    if (!clients.connect(bridge.httpPort, 10)) {
        state.SkipWithError("the stream clients did not connect");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int readings = 600;
    for (auto _ : state) {
        // Half a slot away from the bridge's readings.
        const int phase = readingPhaseMs(bridge.httpPort, kBarePollMs);
        QProcess bare;
        bare.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--bare-poll"), QString::number(unitPort), QString::number(readings),
                    QString::number(phase < 0 ? -1 : (phase + kBarePollMs / 2) % kBarePollMs)});
        const double bridgeReadingsStart = readingsOf(bridge);
        const QMap<QString, double> threadsStart = benchbridge::threadCpuOf(bridge.process.processId());
        for (int i = 0; bare.state() != QProcess::NotRunning && i < 1000; ++i) {
            if (setInput9)
                setInput9(i % 2 == 0);
            bare.waitForFinished(1000);
        }
        const QMap<QString, double> threadsEnd = benchbridge::threadCpuOf(bridge.process.processId());
        const double bridgeReadings = readingsOf(bridge) - bridgeReadingsStart;
        const double bareCpu = bare.readAllStandardOutput().trimmed().toDouble();
        // The threads' own nanoseconds (/proc/<pid>/stat counts in 10 ms
        // ticks, some 17 µs a reading over these 600), each thread's too:
        // the unit's against the main thread (HTTP, streams, MQTT's
        // comparison) and libmosquitto's.
        double bridgeSeconds = 0;
        for (auto thread = threadsEnd.begin(); thread != threadsEnd.end(); ++thread) {
            const double seconds = thread.value() - threadsStart.value(thread.key());
            bridgeSeconds += seconds;
            state.counters["bridge_thread_" + thread.key().toStdString() + "_us"] = seconds * 1e6 / bridgeReadings;
        }
        const double bridgeUs = bridgeSeconds * 1e6 / bridgeReadings;
        const double bareUs = bareCpu * 1e6 / readings;
        state.counters["bridge_us_per_reading"] = bridgeUs;
        state.counters["bare_us_per_reading"] = bareUs;
        state.counters["ratio"] = bridgeUs / bareUs;
        state.counters["bridge_readings"] = bridgeReadings;
    }
}

// Against the simulator in this process.
void BM_CpuPerReading(benchmark::State &state)
{
    cpuPerReading(state, bench::unit().port(), [](bool on) { bench::unit().setInput(9, on); });
}
BENCHMARK(BM_CpuPerReading)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same with nothing changing at the unit: the readings' own cost.
void BM_CpuPerReadingSteady(benchmark::State &state) { cpuPerReading(state, bench::unit().port(), {}); }
BENCHMARK(BM_CpuPerReadingSteady)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Against veltra-unitsim as a process of its own, as a unit is (and as one
// meets the bridge first): the simulator's threads are nobody's here.
void BM_CpuPerReadingSimulatorApart(benchmark::State &state)
{
    QProcess sim;
    sim.start(QStringLiteral(VELTRA_UNITSIM_PATH),
              {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--events"),
               QStringLiteral("127.0.0.1:%1").arg(benchbridge::freeTcpPort())});
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1 port (\\d+)\n"));
    const quint16 port = sim.waitForStarted(5000) ? benchbridge::announcedPort(sim, listening) : 0;
    if (port == 0) {
        state.SkipWithError("veltra-unitsim did not start");
        return;
    }
    cpuPerReading(state, port, [&sim](bool on) {
        sim.write(on ? "di 9 on\n" : "di 9 off\n");
        sim.waitForBytesWritten(1000);
    });
    sim.closeWriteChannel();
    sim.terminate();
    sim.waitForFinished(5000);
}
BENCHMARK(BM_CpuPerReadingSimulatorApart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ThousandStreams(benchmark::State &state)
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &files);
    BridgeProcess bridge;
    if (!bridge.start({QStringLiteral("--interval"), QStringLiteral("100"), QStringLiteral("--http-max-streams"),
                       QStringLiteral("1100")})) {
        state.SkipWithError("the bridge did not start");
        return;
    }
    const double slotsPerSecond = 10;
    // CPU per reading over a window of `seconds` with a change every 300 ms.
    size_t changes = 0;
    bool level = false; // DI11, kept across the windows
    const auto window = [&](StreamClients &clients, int seconds, std::vector<double> *delays, double *perSlot) {
        const double readingsStart = readingsOf(bridge);
        const benchbridge::ProcessFigures start = figuresOf(bridge.process.processId());
        const auto began = Clock::now();
        const auto end = began + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            ++changes;
            level = !level;
            bench::unit().setInput(11, level);
            clients.waitAll(changes, std::chrono::seconds(5));
            std::this_thread::sleep_until(began + std::chrono::milliseconds(300 * qint64(changes)));
        }
        const benchbridge::ProcessFigures stop = figuresOf(bridge.process.processId());
        const double readings = readingsOf(bridge) - readingsStart;
        if (perSlot)
            *perSlot = readings / (std::chrono::duration<double>(Clock::now() - began).count() * slotsPerSecond);
        if (delays)
            for (const auto &receipts : clients.receipts())
                for (const Receipt &r : receipts)
                    if (r.readingEpochMs > 0)
                        delays->push_back(double(r.atEpochMs - r.readingEpochMs));
        return (stop.cpuSeconds - start.cpuSeconds) * 1e6 / readings;
    };
    for (auto _ : state) {
        double few = 0;
        double many = 0;
        double perSlot = 0;
        std::vector<double> delays;
        for (int round = 0; round < 2; ++round) {
            changes = 0;
            {
                StreamClients ten("DI11");
                if (!ten.connect(bridge.httpPort, 10)) {
                    state.SkipWithError("10 stream clients did not connect");
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                few += window(ten, 20, nullptr, nullptr) / 2;
            }
            changes = 0;
            StreamClients thousand("DI11");
            if (!thousand.connect(bridge.httpPort, 1000)) {
                state.SkipWithError("1,000 stream clients did not connect");
                return;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            double thisSlots = 0;
            many += window(thousand, 20, &delays, &thisSlots) / 2;
            perSlot += thisSlots / 2;
        }
        state.counters["cpu_us_per_reading_10"] = few;
        state.counters["cpu_us_per_reading_1000"] = many;
        state.counters["cpu_us_per_client_reading"] = (many - few) / 990;
        state.counters["readings_per_slot"] = perSlot;
        state.counters["delay_median_ms"] = percentile(delays, 0.5);
        state.counters["delay_p99_ms"] = percentile(delays, 0.99);
        state.counters["delay_max_ms"] = percentile(delays, 1.0);
        state.counters["deliveries"] = double(delays.size());
    }
}
BENCHMARK(BM_ThousandStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Argument 1: the broker told to send without Nagle's delay as well
// (mosquitto's set_tcp_nodelay); 0: its default.
void BM_Qos1Command(benchmark::State &state)
{
    Broker broker;
    BridgeProcess bridge;
    if (!startBrokerAndBridge(state, broker, bridge, 1000, {QStringLiteral("--mqtt-commands")},
                              state.range(0) ? QStringLiteral("set_tcp_nodelay true\n") : QString()))
        return;
    Subscriber subscriber;
    if (!subscriber.start(broker.port, "veltra/bench/relay/3")
        || !subscriber.waitFor("veltra/bench/relay/3", "OFF", std::chrono::seconds(5))) {
        state.SkipWithError("no retained state");
        return;
    }
    std::vector<double> confirmed;
    bool on = false;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            on = !on;
            const auto asked = Clock::now();
            subscriber.publish("veltra/bench/relay/3/set", on ? "ON" : "OFF", 1);
            const auto got = subscriber.waitFor("veltra/bench/relay/3", on ? "ON" : "OFF", std::chrono::seconds(5));
            if (!got) {
                state.SkipWithError("a command was not confirmed");
                return;
            }
            confirmed.push_back(std::chrono::duration<double, std::milli>(*got - asked).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    state.counters["median_ms"] = percentile(confirmed, 0.5);
    state.counters["p99_ms"] = percentile(confirmed, 0.99);
}
BENCHMARK(BM_Qos1Command)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The value of DI<input> in GET /api/v1/status, empty when it cannot be had.
std::string statusInput(quint16 port, int input) { return statusText(port, "DI" + std::to_string(input)); }

void BM_FreshAfterOutage(benchmark::State &state)
{
    BridgeProcess bridge;
    if (!bridge.start({})) { // the defaults: polling at 1000 ms, attempts at most 1 s apart
        state.SkipWithError("the bridge did not start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<double> fresh;
    bool on = false;
    for (auto _ : state) {
        for (int outage = 0; outage < 4; ++outage) {
            bench::unit().stop();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            on = !on;
            bench::unit().setInput(13, on);
            bench::unit().start();
            const auto back = Clock::now();
            while (statusInput(bridge.httpPort, 13) != (on ? "ON" : "OFF")) {
                if (Clock::now() - back > std::chrono::seconds(10)) {
                    state.SkipWithError("no fresh values within 10 s");
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            fresh.push_back(std::chrono::duration<double>(Clock::now() - back).count());
        }
    }
    state.counters["median_s"] = percentile(fresh, 0.5);
    state.counters["max_s"] = percentile(fresh, 1.0);
}
BENCHMARK(BM_FreshAfterOutage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::string(argv[1]) == "--bare-poll")
        return barePoll(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    QCoreApplication app(argc, argv);
    return bench::runBenchmarks(argc, argv);
}
