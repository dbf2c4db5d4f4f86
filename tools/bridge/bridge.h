#pragma once

#include "bridgelog.h"
#include "bridgeoptions.h"
#include "bridgetypes.h"
#include "datagramreceiver.h"
#include "httpmessage.h"
#include "latestreading.h"
#include "metrics.h"
#include "statusbody.h"
#include "modbusveltra.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <memory>
#include <optional>

class QSocketNotifier;

namespace bridge {

class EventHub;
class HttpApi;
class HttpServer;
class MqttBridge;
class MqttClient;
class UnitWorker;

// The main thread's event loop as the bridge runs it (on epoll: see
// process::EpollDispatcher), for the program and for whatever runs the bridge
// in-process. Before the QCoreApplication is made; where the kernel refuses,
// Qt's own stays.
void useBridgeDispatcher();

// Everything the service runs, wired together: the unit's worker thread, and
// on this (the main) thread the HTTP server, the event port, MQTT and the
// state they all report from.
class Bridge : public QObject
{
    Q_OBJECT
public:
    struct Settings {
        BridgeOptions options;
        QByteArray token;        // empty: read-only
        QString tokenPath;       // where the token came from, read again by reloadToken()
        QByteArray mqttPassword;
        HttpLimits httpLimits;
        std::optional<QSslConfiguration> httpTls; // HTTPS when set
        // Tests set short steps.
        std::optional<VELTRALib::Backoff> unitBackoff;
        std::chrono::milliseconds mqttBackoffFirst{500};
        std::chrono::milliseconds mqttBackoffCap{30000};
        int streamKeepAliveMs = 15000;
    };

    // Writes waiting for the worker at most; beyond, a write is answered 503.
    static constexpr int kMaxPendingWrites = 32;

    explicit Bridge(const Settings &settings, QObject *parent = nullptr);
    ~Bridge() override;

    // Binds the HTTP address and the event port, starts the worker and MQTT;
    // false with the reason when something cannot be bound or set up.
    bool start(QString *error);
    // Publishes offline, stops listening, ends MQTT and the worker (whose
    // pending pulses are switched off first); emits stopped() when done or
    // when the worker is still held in a call to the unit after waitMs.
    void shutdown(int waitMs = 700);
    // Reads the token file again: its token replaces the old one at once.
    // When the file breaks a rule now, the old token stays; one line says why.
    void reloadToken();
    // False when shutdown() had to leave the worker in a call to the unit.
    bool workerStopped() const { return m_workerStopped; }

    quint16 httpPort() const;
    const BridgeState &state() const { return m_state; }
    // Good readings the unit's thread has made (the main thread is told of
    // those that change something; see LatestReading).
    uint64_t readingsTaken() const { return m_readings.count(); }
    const StatusBody &statusBody() const { return m_status; }
    const Metrics &metrics() const { return m_metrics; }
    EventHub &eventHub() { return *m_hub; }

signals:
    // The main thread has taken a reading (each one that changed something,
    // the newest when it answers from it, and one every few seconds).
    void readingArrived();
    void stopped();

private:
    bool submit(const WriteCommand &command, WriteDone done);
    // Takes what the unit's thread has read since the last look.
    void catchUp();
    void onReading(const Reading &reading);
    void onLink(const LinkInfo &link);
    void onWriteDone(const WriteResult &result);
    void onEvents();
    bool isEventSource(const QByteArray &sender) const;
    void resolveUnitAddress();
    void finishShutdown();

    Settings m_settings;
    BridgeState m_state;
    LatestReading m_readings{std::chrono::milliseconds(TrendStore::kSampleGapMs)};
    StatusBody m_status{m_state};
    Metrics m_metrics;
    std::unique_ptr<EventHub> m_hub;
    std::unique_ptr<HttpApi> m_api;
    std::unique_ptr<HttpServer> m_http;
    events::DatagramReceiver m_events;
    QSocketNotifier *m_eventsNotifier = nullptr;
    // Whose datagrams are published: the unit's addresses (--host resolved)
    // and those of --events-from, each IPv4-mapped one as IPv4.
    QList<QHostAddress> m_unitAddresses;
    QList<QHostAddress> m_eventsFrom;
    LogThrottle m_rejectedLog;
    std::unique_ptr<MqttClient> m_mqttClient;
    std::unique_ptr<MqttBridge> m_mqtt;
    UnitWorker *m_worker = nullptr;
    SteadyClock::time_point m_eventWindowStart;
    int m_eventsInWindow = 0;
    LogThrottle m_droppedLog;
    QHash<quint64, WriteDone> m_pendingWrites;
    quint64 m_nextWriteId = 1;
    bool m_shuttingDown = false;
    bool m_stopped = false;
    bool m_workerStopped = false;
};

} // namespace bridge
