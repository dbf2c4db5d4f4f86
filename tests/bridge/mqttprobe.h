/*
 * Reads the ports, user name and file paths of a running broker from a directory fixed at build
 * time, and offers a client that collects messages for the tests. A test first obtains the broker
 * or is skipped, then connects a probe to one of its ports, subscribes and looks through what has
 * arrived. Messages come in on libmosquitto's own thread while the test reads them on another, so
 * the list is guarded by a mutex and handed out as copies.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTest>

#include <mosquitto.h>

#include <mutex>
#include <optional>

// The tests' side of the broker: the fixture's ports and credentials, and a
// plain libmosquitto client that records what it hears and publishes.
namespace testsupport {

struct TestBroker {
    quint16 port = 0;
    quint16 tlsPort = 0; // 0: no TLS listener (openssl missing)
    quint16 mtlsPort = 0;      // TLS with a client certificate required
    quint16 wrongHostPort = 0; // TLS with a server certificate for other.example
    QString dir;               // the certificates: ca, client, other-ca, other-client (.crt, .key)
    QString caFile;
    QString user;
    QString passwordFile;
    QString logFile; // the broker's log, with every subscription
};

// The broker the CTest fixture started; nothing when it did not run.
inline std::optional<TestBroker> testBroker()
{
    const QString dir = QStringLiteral(VELTRA_BROKER_DIR);
    // A port is the whole content of a small file: "1883" with a line end gives 1883. A file that
    // is missing or holds no number gives 0, which stands for no such listener.
    const auto number = [&](const char *name) {
        QFile file(dir + QLatin1Char('/') + QLatin1String(name));
        return file.open(QIODevice::ReadOnly) ? quint16(file.readAll().trimmed().toUInt()) : quint16(0);
    };
    TestBroker broker;
    broker.port = number("port");
    // The plain port decides whether there is a broker at all; the TLS ports may be 0 without
    // that.
    if (broker.port == 0)
        return std::nullopt;
    broker.tlsPort = number("tls-port");
    broker.mtlsPort = number("mtls-port");
    broker.wrongHostPort = number("wronghost-port");
    broker.dir = dir;
    broker.caFile = dir + QStringLiteral("/ca.crt");
    QFile user(dir + QStringLiteral("/user"));
    if (user.open(QIODevice::ReadOnly))
        broker.user = QString::fromUtf8(user.readAll().trimmed());
    // Only the path is passed on; the password itself is not read here.
    broker.passwordFile = dir + QStringLiteral("/password");
    broker.logFile = dir + QStringLiteral("/mosquitto.log");
    return broker;
}

// Declares a variable of the given name in the test function, so it has to be used as a statement
// of its own there. QSKIP returns from the function it stands in, so inside a helper it would
// leave only the helper and the test would go on.
#define VELTRA_REQUIRE_BROKER(broker)                                                                            \
    const auto broker = testsupport::testBroker();                                                               \
    if (!broker)                                                                                                 \
        QSKIP("no MQTT broker: mosquitto is not installed, or the bridge_broker_start fixture did not run "     \
              "(run the test through ctest)");

class MqttProbe
{
public:
    struct Message {
        QString topic;
        QByteArray payload;
        // Set when the broker delivers a stored message to a new subscription; a message that
        // arrives live has it false.
        bool retained = false;
    };

    explicit MqttProbe(quint16 port, const QByteArray &user = {}, const QByteArray &password = {})
    {
        mosquitto_lib_init();
        // With no client id a clean session is required, so the broker keeps nothing from one
        // probe to the next. The last argument comes back as self in the callback.
        m_mosq = mosquitto_new(nullptr, true, this);
        if (!user.isEmpty())
            mosquitto_username_pw_set(m_mosq, user.constData(), password.constData());
        // Set before connecting, so that no early message is missed. It runs on the network
        // thread, and topic and payload are copied because libmosquitto frees the message once the
        // callback returns.
        mosquitto_message_callback_set(m_mosq, [](mosquitto *, void *self, const mosquitto_message *message) {
            auto *probe = static_cast<MqttProbe *>(self);
            std::lock_guard lock(probe->m_mutex);
            probe->m_messages.append({QString::fromUtf8(message->topic),
                                      QByteArray(static_cast<const char *>(message->payload), message->payloadlen),
                                      message->retain});
        });
        // The network thread is started only if the connection was made. True does not yet mean
        // that the login was accepted: the broker's answer is handled later, on that thread.
        m_connected = mosquitto_connect(m_mosq, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS
            && mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }
    ~MqttProbe()
    {
        // The order matters: disconnecting lets the network loop end, stopping without force waits
        // for its thread, and only then may the client be freed. After that no callback can reach
        // the members, which are destroyed last.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    // The callback holds the address of this object, so a copy would share the client while the
    // messages went to the original.
    MqttProbe(const MqttProbe &) = delete;
    MqttProbe &operator=(const MqttProbe &) = delete;

    bool isConnected() const { return m_connected; }
    void subscribe(const QString &pattern) { mosquitto_subscribe(m_mosq, nullptr, pattern.toUtf8().constData(), 1); }
    void publish(const QString &topic, const QByteArray &payload, bool retain = false)
    {
        mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), int(payload.size()), payload.constData(), 1,
                          retain);
    }

    // Compares the topic exactly; wildcards work in subscribe() but not here.
    QList<Message> messages(const QString &topic) const
    {
        std::lock_guard lock(m_mutex);
        QList<Message> found;
        for (const Message &message : m_messages)
            if (message.topic == topic)
                found.append(message);
        return found;
    }
    QList<Message> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    // The latest payload on the topic; "(none)" before any.
    QByteArray last(const QString &topic) const
    {
        // Takes no lock of its own, because messages() does and std::mutex cannot be locked twice
        // by one thread. A message with an empty payload gives an empty result, distinct from
        // "(none)".
        const QList<Message> found = messages(topic);
        return found.isEmpty() ? QByteArray("(none)") : found.last().payload;
    }

private:
    mosquitto *m_mosq = nullptr;
    bool m_connected = false;
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    QList<Message> m_messages;
};

} // namespace testsupport
