#pragma once

#include "bridgeoptions.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace bridge {

struct MqttSettings {
    Endpoint broker;
    QString clientId;
    QString user;
    QByteArray password;
    QString caFile;          // TLS when set: the broker's certificate and host name verified
    QString certFile;        // a client certificate, for brokers that authenticate clients so
    QString keyFile;         // its key, a secret file checked before it is handed over
    QString willTopic;       // no last will when empty
    QByteArray willPayload;
    int keepAliveSeconds = 30;
    // Back-off between connection attempts while the broker cannot be reached.
    std::chrono::milliseconds backoffFirst{500};
    std::chrono::milliseconds backoffCap{30000};
};

// The session settings that the options give (the broker, its credentials and
// TLS); the client id and the last will are the caller's.
MqttSettings mqttSettings(const BridgeOptions &options, const QByteArray &password);

// A connection to an MQTT broker over libmosquitto, run on a network thread of
// its own that connects, reconnects with capped exponential back-off, and
// hands what it hears to this object's thread as queued signals. publish()
// and subscribe() are called from this object's thread.
class MqttClient : public QObject
{
    Q_OBJECT
public:
    explicit MqttClient(const MqttSettings &settings, QObject *parent = nullptr);
    ~MqttClient() override;

    // Sets up the session (TLS, credentials, last will) and starts the network
    // thread; false with the reason when the settings cannot be used.
    bool start(QString *error);
    // Disconnects cleanly and ends the network thread.
    void stop();

    bool isConnected() const { return m_connected; }
    // Dropped (false) while not connected: the bridge publishes everything
    // again at each connect. QoS 0 or 1.
    bool publish(const QString &topic, const QByteArray &payload, bool retain, int qos);
    void subscribe(const QString &pattern, int qos);
    // Waits up to timeout until every message published so far has been
    // written (QoS 0) or acknowledged by the broker (QoS 1).
    bool flush(std::chrono::milliseconds timeout);

signals:
    void connected();
    void connectionLost(const QString &reason);
    // retained: delivered from the broker's store (at a subscribe), not as
    // it was published.
    void messageReceived(const QString &topic, const QByteArray &payload, bool retained);

private:
    void run();
    bool waitBackoff(std::chrono::milliseconds wait);
    static void onConnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    MqttSettings m_settings;
    mosquitto *m_mosq = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_connected{false}; // as this object's thread was told
    std::atomic<bool> m_sessionUp{false}; // as the network thread knows it
    std::atomic<bool> m_toldRefused{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::set<int> m_unacknowledged; // sent, not yet acknowledged (QoS 1) or written (QoS 0)
    std::set<int> m_doneEarly;
};

} // namespace bridge
