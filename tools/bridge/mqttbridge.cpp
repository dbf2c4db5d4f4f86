#include "mqttbridge.h"

#include "bridgelog.h"
#include "mqttclient.h"
#include "unitstatus.h"
#include "unittext.h"

#include <QDateTime>

namespace bridge {

namespace {

// Event datagrams published in one second at most; a flood beyond is
// counted and told once a minute, so the broker's queue stays bounded.
constexpr int kMaxEventsPerSecond = 200;
constexpr qint64 kComplaintIntervalMs = 60000;
// Topics with a complaint timer of their own; the rest share one.
constexpr int kMaxComplaintTopics = 64;

QString channelTopic(int index)
{
    using namespace VELTRALib;
    if (index < kInputChannels)
        return QStringLiteral("di/%1").arg(index + 1);
    if (isCounter(index))
        return QStringLiteral("counter/%1").arg(index - kInputChannels + 1);
    const int output = index - 2 * kInputChannels;
    if (output < kRelayChannels)
        return QStringLiteral("relay/%1").arg(output + 1);
    return QStringLiteral("tr/%1").arg(output - kRelayChannels + 1);
}

QByteArray channelPayload(int index, qint32 value)
{
    return VELTRALib::channelText(index, value).toUtf8();
}

struct Discovery {
    QString component; // binary_sensor, sensor, switch
    QString object;    // di1, cnt1, do1, tr1
};

bool isOutput(int index) { return index >= 2 * VELTRALib::kInputChannels; }

// An output is a switch only where the bridge takes commands.
Discovery discoveryOf(int index, bool commands)
{
    const QString name = VELTRALib::channelNames()[index].toLower();
    if (VELTRALib::isCounter(index))
        return {QStringLiteral("sensor"), name};
    if (isOutput(index) && commands)
        return {QStringLiteral("switch"), name};
    return {QStringLiteral("binary_sensor"), name};
}

QString discoveryTopic(const QString &id, const Discovery &d)
{
    return QStringLiteral("homeassistant/%1/%2/%3/config").arg(d.component, id, d.object);
}

} // namespace

MqttBridge::MqttBridge(MqttClient &client, const QString &id, bool discovery, bool commands, const BridgeState &state,
                       SubmitWrite submit, QObject *parent)
    : QObject(parent), m_client(client), m_id(id), m_base(QStringLiteral("veltra/%1/").arg(id)),
      m_discovery(discovery), m_commands(commands), m_state(state), m_submit(std::move(submit))
{
    connect(&m_client, &MqttClient::connected, this, &MqttBridge::onConnected);
    connect(&m_client, &MqttClient::connectionLost, this, [this](const QString &reason) {
        logLine(QStringLiteral("MQTT broker lost: %1").arg(reason));
    });
    connect(&m_client, &MqttClient::messageReceived, this, &MqttBridge::onMessage);
}

QString MqttBridge::availabilityTopic(const QString &id) { return QStringLiteral("veltra/%1/availability").arg(id); }

QStringList MqttBridge::discoveryTopics(const QString &id)
{
    QStringList topics;
    for (int i = 0; i < VELTRALib::kChannelCount; ++i) {
        topics << discoveryTopic(id, discoveryOf(i, false));
        if (isOutput(i))
            topics << discoveryTopic(id, discoveryOf(i, true));
    }
    return topics;
}

void MqttBridge::onConnected()
{
    logLine(QStringLiteral("MQTT broker connected"));
    // A new session: the broker's retained values may be anyone's.
    m_published.clear();
    m_discoveryDone = false;
    if (m_commands) {
        m_client.subscribe(m_base + QStringLiteral("relay/+/set"), 1);
        m_client.subscribe(m_base + QStringLiteral("tr/+/set"), 1);
    }
    publishAvailability();
    publishStates();
}

void MqttBridge::readingChanged()
{
    publishStates();
}

void MqttBridge::linkChanged() { publishAvailability(); }

void MqttBridge::publishAvailability()
{
    publishState(availabilityTopic(m_id).mid(m_base.size()), m_state.link.up ? "online" : "offline", false);
}

void MqttBridge::publishOffline()
{
    m_client.publish(availabilityTopic(m_id), "offline", true, 1);
}

void MqttBridge::publishStates()
{
    if (!m_client.isConnected() || !m_state.reading)
        return;
    const VELTRALib::UnitStatus &status = m_state.reading->status;
    for (int i = 0; i < VELTRALib::kChannelCount; ++i)
        publishState(channelTopic(i), channelPayload(i, status.channels[size_t(i)]), false);
    if (m_discovery && !m_discoveryDone)
        publishDiscovery();
}

void MqttBridge::publishState(const QString &topic, const QByteArray &payload, bool always)
{
    const QString full = m_base + topic;
    if (!always && m_published.value(full) == payload)
        return;
    if (m_client.publish(full, payload, true, 1))
        m_published.insert(full, payload);
}

void MqttBridge::publishDiscovery()
{
    const QString identity = m_state.reading->status.identity;
    const QByteArray device = unittext::JsonObject()
                                  .addJson(u"identifiers", unittext::jsonArray({unittext::jsonString(
                                                               QStringLiteral("veltra_%1").arg(m_id))}))
                                  .add(u"name", QStringLiteral("VELTRA %1").arg(m_id))
                                  .add(u"model", identity)
                                  .compact();
    for (int i = 0; i < VELTRALib::kChannelCount; ++i) {
        const Discovery d = discoveryOf(i, m_commands);
        // The other form of an output, left by a run with the other
        // setting, would show a switch that commands nothing (or hide one).
        if (isOutput(i))
            m_client.publish(discoveryTopic(m_id, discoveryOf(i, !m_commands)), QByteArray(), true, 1);
        const QString state = m_base + channelTopic(i);
        unittext::JsonObject config;
        config.add(u"name", VELTRALib::channelNames()[i])
            .add(u"unique_id", QStringLiteral("veltra_%1_%2").arg(m_id, d.object))
            .add(u"state_topic", state)
            .add(u"availability_topic", availabilityTopic(m_id))
            .add(u"payload_available", "online")
            .add(u"payload_not_available", "offline");
        if (d.component == QLatin1String("sensor")) {
            config.add(u"state_class", "total_increasing");
        } else {
            config.add(u"payload_on", "ON").add(u"payload_off", "OFF");
            if (d.component == QLatin1String("switch"))
                config.add(u"command_topic", state + QStringLiteral("/set"))
                    .add(u"state_on", "ON")
                    .add(u"state_off", "OFF");
        }
        config.addJson(u"device", device);
        m_client.publish(discoveryTopic(m_id, d), config.compact(), true, 1);
    }
    m_discoveryDone = true;
}

void MqttBridge::event(const QString &text)
{
    if (!m_client.isConnected())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - m_eventWindowStart >= 1000) {
        m_eventWindowStart = now;
        m_eventsInWindow = 0;
    }
    if (++m_eventsInWindow > kMaxEventsPerSecond) {
        ++m_eventsDropped;
        if (now - m_lastDropLog >= kComplaintIntervalMs) {
            logLine(QStringLiteral("MQTT: %1 event datagram(s) not published (more than %2 a second)")
                        .arg(m_eventsDropped)
                        .arg(kMaxEventsPerSecond));
            m_lastDropLog = now;
            m_eventsDropped = 0;
        }
        return;
    }
    m_client.publish(m_base + QStringLiteral("event"), text.toUtf8(), false, 0);
}

void MqttBridge::onMessage(const QString &topic, const QByteArray &payload, bool retained)
{
    if (!m_commands || !topic.startsWith(m_base) || !topic.endsWith(QLatin1String("/set")))
        return;
    // Empty: a retained command being cleared (the bridge's own clearing
    // comes back so), not a command.
    if (payload.isEmpty())
        return;
    if (retained) {
        // Whoever left it, it says what was wanted then, not now.
        complain(topic, QStringLiteral("it was retained by the broker, and an old command is never executed; "
                                       "cleared where the broker allows it"));
        m_client.publish(topic, QByteArray(), true, 1);
        return;
    }
    const QStringView name = QStringView(topic).mid(m_base.size(), topic.size() - m_base.size() - 4);
    const auto output = OutputRef::parse(name);
    if (!output) {
        complain(topic, QStringLiteral("no such output"));
        return;
    }
    if (payload != "ON" && payload != "OFF") {
        complain(topic, QStringLiteral("payload %1 is neither ON nor OFF").arg(QString::fromUtf8(payload.left(32))));
        return;
    }
    WriteCommand command;
    command.output = *output;
    command.on = payload == "ON";
    const bool taken = m_submit(command, [this, topic](const WriteResult &result) {
        const bool readBack =
            result.outcome == WriteResult::Outcome::Done || result.outcome == WriteResult::Outcome::Refused;
        if (readBack) {
            // Published even when unchanged, so that a switch shown as
            // asked snaps back to what the unit holds.
            const qint32 state = result.group[size_t(result.output.channel - 1)];
            publishState(result.output.name(), unittext::onOff(state).toUtf8(), true);
        }
        if (result.outcome != WriteResult::Outcome::Done)
            complain(topic, readBack ? QStringLiteral("the unit did not take it")
                                     : unittext::errorLine(result.error, result.description));
    });
    if (!taken)
        complain(topic, QStringLiteral("too many writes waiting"));
}

void MqttBridge::complain(const QString &topic, const QString &what)
{
    const QString key = m_lastComplaint.contains(topic) || m_lastComplaint.size() < kMaxComplaintTopics
        ? topic
        : QStringLiteral("*");
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const auto last = m_lastComplaint.constFind(key);
    if (last != m_lastComplaint.constEnd() && now - *last < kComplaintIntervalMs)
        return;
    m_lastComplaint.insert(key, now);
    logLine(QStringLiteral("MQTT command on %1 ignored: %2 (told at most once a minute)").arg(topic, what));
}

} // namespace bridge
