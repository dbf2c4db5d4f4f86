#pragma once

#include "bridgeprocess.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <mosquitto.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// MQTT for the bridge's benchmarks: a broker of their own and a subscriber
// that notes when each topic last changed.
namespace benchbridge {

// A mosquitto of the benchmark's own on a free loopback port.
struct Broker {
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;

    // extra: more lines of mosquitto.conf (set_tcp_nodelay true, say).
    bool start(const QString &extra = QString())
    {
        const QString mosquitto = QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                                                 {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        if (mosquitto.isEmpty())
            return false;
        port = freeTcpPort();
        QFile config(dir.filePath(QStringLiteral("mosquitto.conf")));
        config.open(QIODevice::WriteOnly);
        config.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\nuser %2\n")
                         .arg(port)
                         .arg(qEnvironmentVariable("USER", QStringLiteral("root")))
                         .toUtf8()
                     + extra.toUtf8());
        config.close();
        process.start(mosquitto, {QStringLiteral("-c"), config.fileName()});
        if (!process.waitForStarted(3000))
            return false;
        for (int i = 0; i < 50; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
            ::close(fd);
            if (up)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    ~Broker()
    {
        process.terminate();
        process.waitForFinished(3000);
    }
};

struct Subscriber {
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, std::pair<std::string, Clock::time_point>> last;
    mosquitto *mosq = nullptr;

    bool start(quint16 port, const char *pattern)
    {
        mosquitto_lib_init();
        mosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(mosq, [](mosquitto *, void *self, const mosquitto_message *message) {
            auto *s = static_cast<Subscriber *>(self);
            const auto now = Clock::now();
            std::lock_guard lock(s->mutex);
            s->last[message->topic] = {std::string(static_cast<const char *>(message->payload), size_t(message->payloadlen)),
                                       now};
            s->arrived.notify_all();
        });
        if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            return false;
        mosquitto_subscribe(mosq, nullptr, pattern, 0);
        return mosquitto_loop_start(mosq) == MOSQ_ERR_SUCCESS;
    }
    // When the topic last got this payload, waiting up to timeout for it.
    std::optional<Clock::time_point> waitFor(const std::string &topic, const std::string &payload,
                                             std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, timeout, [&] { return last.count(topic) && last[topic].first == payload; }))
            return std::nullopt;
        return last[topic].second;
    }
    void publish(const std::string &topic, const std::string &payload, int qos)
    {
        mosquitto_publish(mosq, nullptr, topic.c_str(), int(payload.size()), payload.data(), qos, false);
    }
    ~Subscriber()
    {
        if (mosq) {
            mosquitto_disconnect(mosq);
            mosquitto_loop_stop(mosq, false);
            mosquitto_destroy(mosq);
        }
    }
};

// The broker (its config given the extra lines) and then the bridge, polling
// every intervalMs as unit "bench" and publishing to it, with the further
// options; false, with the benchmark skipped and the reason given, when
// either does not start.
inline bool startBrokerAndBridge(benchmark::State &state, Broker &broker, BridgeProcess &bridge, int intervalMs,
                                 const QStringList &options = {}, const QString &brokerConfig = {})
{
    if (!broker.start(brokerConfig)) {
        state.SkipWithError("mosquitto is not installed or did not start");
        return false;
    }
    if (!bridge.start(QStringList{QStringLiteral("--interval"), QString::number(intervalMs), QStringLiteral("--mqtt"),
                                  QStringLiteral("127.0.0.1:%1").arg(broker.port), QStringLiteral("--id"),
                                  QStringLiteral("bench")}
                      + options)) {
        state.SkipWithError("the bridge did not start");
        return false;
    }
    return true;
}

} // namespace benchbridge
