#include "mqttclient.h"

#include "bridgelog.h"
#include "secretfile.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>

#include <pthread.h>

#include <mosquitto.h>

#include <cstring>

namespace bridge {

namespace {

void initLibrary()
{
    static const int once = mosquitto_lib_init();
    Q_UNUSED(once);
}

QString mosquittoError(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

MqttSettings mqttSettings(const BridgeOptions &options, const QByteArray &password)
{
    MqttSettings settings;
    settings.broker = *options.mqtt;
    settings.user = options.mqttUser;
    settings.password = password;
    settings.caFile = options.mqttCaFile;
    settings.certFile = options.mqttTlsCert;
    settings.keyFile = options.mqttTlsKey;
    return settings;
}

MqttClient::MqttClient(const MqttSettings &settings, QObject *parent) : QObject(parent), m_settings(settings) {}

MqttClient::~MqttClient()
{
    stop();
    if (m_mosq)
        mosquitto_destroy(m_mosq);
}

bool MqttClient::start(QString *error)
{
    initLibrary();
    const QByteArray clientId = m_settings.clientId.toUtf8();
    m_mosq = mosquitto_new(clientId.constData(), true, this);
    if (!m_mosq) {
        *error = QStringLiteral("cannot create the MQTT client");
        return false;
    }
    mosquitto_threaded_set(m_mosq, true);
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A publish right after another (a QoS 1 state after a command's
    // acknowledgement) must not wait for the broker's delayed ACK.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &MqttClient::onConnect);
    mosquitto_publish_callback_set(m_mosq, &MqttClient::onPublish);
    mosquitto_message_callback_set(m_mosq, &MqttClient::onMessage);
    int rc = MOSQ_ERR_SUCCESS;
    if (!m_settings.user.isEmpty()) {
        rc = mosquitto_username_pw_set(m_mosq, m_settings.user.toUtf8().constData(),
                                       m_settings.password.isEmpty() ? nullptr : m_settings.password.constData());
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("MQTT user: %1").arg(mosquittoError(rc));
            return false;
        }
    }
    if (!m_settings.keyFile.isEmpty()) {
        // libmosquitto opens the key itself: it gets the path once the file
        // has kept every rule of a secret file.
        const Secret key = readSecretFile(m_settings.keyFile, SecretForm::Whole);
        if (!key.error.isEmpty()) {
            *error = QStringLiteral("MQTT TLS key: %1").arg(key.error);
            return false;
        }
    }
    if (!m_settings.caFile.isEmpty()) {
        const QByteArray cert = QFile::encodeName(m_settings.certFile);
        const QByteArray key = QFile::encodeName(m_settings.keyFile);
        rc = mosquitto_tls_set(m_mosq, QFile::encodeName(m_settings.caFile).constData(), nullptr,
                               cert.isEmpty() ? nullptr : cert.constData(), key.isEmpty() ? nullptr : key.constData(),
                               nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("MQTT TLS files (CA %1%2): %3")
                         .arg(m_settings.caFile,
                              cert.isEmpty() ? QString() : QStringLiteral(", certificate %1").arg(m_settings.certFile),
                              mosquittoError(rc));
            return false;
        }
        // The peer verified, its name checked against the broker's host
        // (libmosquitto does both unless told it is insecure); TLS 1.2 at least.
        rc = mosquitto_tls_opts_set(m_mosq, 1, "tlsv1.2", nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(m_mosq, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("MQTT TLS options: %1").arg(mosquittoError(rc));
            return false;
        }
    }
    if (!m_settings.willTopic.isEmpty()) {
        rc = mosquitto_will_set(m_mosq, m_settings.willTopic.toUtf8().constData(), int(m_settings.willPayload.size()),
                                m_settings.willPayload.constData(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("MQTT last will: %1").arg(mosquittoError(rc));
            return false;
        }
    }
    m_thread = std::thread([this] {
        // Named, so that top and the benchmarks tell it from the main thread.
        ::pthread_setname_np(::pthread_self(), "mqtt");
        run();
    });
    return true;
}

void MqttClient::stop()
{
    if (!m_thread.joinable())
        return;
    m_stopping = true;
    mosquitto_disconnect(m_mosq); // wakes mosquitto_loop
    {
        std::lock_guard lock(m_mutex);
        m_wake.notify_all();
    }
    m_thread.join();
    m_connected = false;
}

void MqttClient::run()
{
    const QByteArray host = m_settings.broker.host.toUtf8();
    auto backoff = m_settings.backoffFirst;
    bool everConnected = false;
    bool toldUnreachable = false;
    while (!m_stopping) {
        // Non-blocking: the TCP connect completes inside mosquitto_loop, so
        // that stop() never waits for a broker that drops connection attempts.
        int rc = everConnected ? mosquitto_reconnect_async(m_mosq)
                               : mosquitto_connect_async(m_mosq, host.constData(), m_settings.broker.port,
                                                         m_settings.keepAliveSeconds);
        if (rc == MOSQ_ERR_SUCCESS) {
            everConnected = true;
            // The loop ends when the connection does; CONNACK, messages and
            // acknowledgements arrive through the callbacks meanwhile. Its
            // wait ends with traffic, a publish or stop() (libmosquitto's
            // wake-up pair) and, whatever is passed here, when the keep-alive
            // is due; a shorter one only woke the thread once a second to
            // find nothing to do, some 80 µs each time on this thread.
            const int waitMs = std::max(1, m_settings.keepAliveSeconds) * 1000;
            while (!m_stopping && rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_loop(m_mosq, waitMs, 1);
            if (m_sessionUp.exchange(false))
                backoff = m_settings.backoffFirst;
            // What was not acknowledged is gone with the session; everything
            // is published again at the next connect.
            std::lock_guard lock(m_mutex);
            m_unacknowledged.clear();
            m_doneEarly.clear();
            m_wake.notify_all();
        }
        if (m_stopping)
            break;
        if (!m_connected && !toldUnreachable) {
            // Said once until the broker is reached; each lost connection
            // is told by connectionLost.
            logLine(QStringLiteral("MQTT broker %1 not reachable: %2")
                        .arg(m_settings.broker.text(), mosquittoError(rc)));
            toldUnreachable = true;
        }
        if (m_connected) {
            m_connected = false;
            toldUnreachable = false;
            const QString reason = mosquittoError(rc);
            QMetaObject::invokeMethod(this, [this, reason] { emit connectionLost(reason); }, Qt::QueuedConnection);
        }
        const double jitter = 0.8 + 0.4 * QRandomGenerator::global()->generateDouble();
        if (!waitBackoff(std::chrono::milliseconds(qint64(double(backoff.count()) * jitter))))
            break;
        backoff = std::min(backoff * 2, m_settings.backoffCap);
    }
    if (everConnected)
        mosquitto_loop(m_mosq, 10, 1); // sends the DISCONNECT that stop() queued
}

bool MqttClient::waitBackoff(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, wait, [this] { return m_stopping.load(); });
}

void MqttClient::onConnect(mosquitto *, void *self, int rc)
{
    auto *client = static_cast<MqttClient *>(self);
    if (rc != 0) {
        // Refused by the broker (bad credentials, say): the loop ends, and
        // the attempt is made again after the back-off. Told once.
        if (client->m_toldRefused.exchange(true))
            return;
        logLine(QStringLiteral("MQTT broker %1 refused the connection: %2")
                    .arg(client->m_settings.broker.text(), QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    client->m_sessionUp = true;
    client->m_connected = true;
    client->m_toldRefused = false;
    QMetaObject::invokeMethod(client, [client] { emit client->connected(); }, Qt::QueuedConnection);
}

void MqttClient::onPublish(mosquitto *, void *self, int mid)
{
    auto *client = static_cast<MqttClient *>(self);
    std::lock_guard lock(client->m_mutex);
    // The message may be done before publish() has noted its id.
    if (client->m_unacknowledged.erase(mid) == 0)
        client->m_doneEarly.insert(mid);
    client->m_wake.notify_all();
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *client = static_cast<MqttClient *>(self);
    const QString topic = QString::fromUtf8(message->topic);
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    const bool retained = message->retain;
    QMetaObject::invokeMethod(
        client, [client, topic, payload, retained] { emit client->messageReceived(topic, payload, retained); },
        Qt::QueuedConnection);
}

bool MqttClient::publish(const QString &topic, const QByteArray &payload, bool retain, int qos)
{
    if (!m_connected)
        return false;
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, topic.toUtf8().constData(), int(payload.size()),
                                     payload.constData(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return false;
    // No lock of ours is held inside libmosquitto, so that its thread, which
    // takes this one in onPublish, can never wait for us the other way round.
    std::lock_guard lock(m_mutex);
    if (m_doneEarly.erase(mid) == 0)
        m_unacknowledged.insert(mid);
    return true;
}

void MqttClient::subscribe(const QString &pattern, int qos)
{
    mosquitto_subscribe(m_mosq, nullptr, pattern.toUtf8().constData(), qos);
}

bool MqttClient::flush(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_wake.wait_for(lock, timeout, [this] { return m_unacknowledged.empty() || !m_sessionUp; })
        && m_unacknowledged.empty();
}

} // namespace bridge
