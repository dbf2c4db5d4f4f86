/*
 * Publishes the unit's state to an MQTT broker and turns messages on the command topics into
 * writes. States go out through publishChannel() and publishState(), which remember what the
 * client accepted and skip repeats; onConnected() clears that memory, so each session starts with
 * a full publish. Discovery configs follow the first states of a session, because they need the
 * identity from a reading. onMessage() checks a command and hands it to m_submit, whose callback
 * publishes the value read back from the unit.
 */
#include "mqttbridge.h"

#include "bridgelog.h"
#include "mqttclient.h"
#include "unitstatus.h"
#include "unittext.h"

#include <QDateTime>

namespace bridge {

namespace {

// Also stated in words in complain()'s log line (once a minute); the two have to agree.
constexpr qint64 kComplaintIntervalMs = 60000;
// Topics with a complaint timer of their own; the rest share one.
constexpr int kMaxComplaintTopics = 64;

// Maps a channel index, counted from 0, to a topic numbered from 1. The order is inputs, counters,
// relays, tr outputs: index kInputChannels is counter/1 and 2 * kInputChannels is relay/1. The
// tests depend on their order, since output is meaningful only once inputs and counters are ruled
// out.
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

// Both texts go into the config topic, and object also ends the unique_id, so changing either
// gives Home Assistant a different entity.
struct Discovery {
    QString component; // binary_sensor, sensor, switch
    QString object;    // di1, cnt1, do1, tr1
};

bool isOutput(int index) { return index >= 2 * VELTRALib::kInputChannels; }

// An output is a switch only where the bridge takes commands.
Discovery discoveryOf(int index, bool commands)
{
    const QString name = VELTRALib::channelNames()[index].toLower();
    // Counters and inputs ignore commands; only an output has two forms, which is why only outputs
    // need the other form cleared.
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

// The link, the event datagrams and an output's button beside the channels.
const Discovery kLinkDiscovery{QStringLiteral("binary_sensor"), QStringLiteral("link")};
const Discovery kEventDiscovery{QStringLiteral("event"), QStringLiteral("event")};

// The suffix keeps the button's unique_id apart from that of the switch for the same output: do1
// and do1_pulse.
Discovery buttonOf(int index)
{
    return {QStringLiteral("button"), VELTRALib::channelNames()[index].toLower() + QStringLiteral("_pulse")};
}

// The inverse of channelTopic() for outputs: relay 1 gives 2 * kInputChannels, tr 1 comes
// kRelayChannels later. The channel counts from 1.
int outputIndex(const OutputRef &output)
{
    return 2 * VELTRALib::kInputChannels + (output.tr ? VELTRALib::kRelayChannels : 0) + output.channel - 1;
}

// The unit's identity is its three texts joined by blanks: maker, model,
// firmware revision. One that cannot be cut so is the model alone.
struct Identity {
    QString manufacturer;
    QString model;
    QString version;
};

Identity identityOf(const QString &text)
{
    // "A B C 1.0" gives maker A, model "B C" and version 1.0; "A B" has too few words and becomes
    // the model whole. Skipping empty parts keeps a double blank from counting as a word.
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 3)
        return {QString(), text, QString()};
    return {words.first(), words.mid(1, words.size() - 2).join(QLatin1Char(' ')), words.last()};
}

} // namespace

// The client and the state are held by reference, so both have to outlive the bridge.
MqttBridge::MqttBridge(MqttClient &client, const QString &id, bool discovery, bool commands, const BridgeState &state,
                       SubmitWrite submit, QObject *parent)
    : QObject(parent), m_client(client), m_id(id), m_base(QStringLiteral("veltra/%1/").arg(id)),
      m_discovery(discovery), m_commands(commands), m_state(state), m_submit(std::move(submit))
{
    // Built once, so that comparing and publishing channels at each reading assembles no topic
    // strings.
    for (int i = 0; i < VELTRALib::kChannelCount; ++i)
        m_channelTopics[size_t(i)] = m_base + channelTopic(i);
    connect(&m_client, &MqttClient::connected, this, &MqttBridge::onConnected);
    connect(&m_client, &MqttClient::connectionLost, this, [this](const QString &reason) {
        // From here until the next onConnected(), publishState() and publishStates() do nothing.
        // The records of what was sent may stay, as onConnected() clears them before they are used
        // again.
        m_session = false;
        logLine(QStringLiteral("MQTT broker lost: %1").arg(reason));
    });
    connect(&m_client, &MqttClient::messageReceived, this, &MqttBridge::onMessage);
}

QString MqttBridge::availabilityTopic(const QString &id) { return QStringLiteral("veltra/%1/availability").arg(id); }

QStringList MqttBridge::discoveryTopics(const QString &id)
{
    QStringList topics;
    for (int i = 0; i < VELTRALib::kChannelCount; ++i) {
        // For inputs and counters the flag makes no difference; for outputs false gives the binary
        // sensor, and the switch and the button are added below.
        topics << discoveryTopic(id, discoveryOf(i, false));
        if (isOutput(i))
            topics << discoveryTopic(id, discoveryOf(i, true)) << discoveryTopic(id, buttonOf(i));
    }
    topics << discoveryTopic(id, kLinkDiscovery) << discoveryTopic(id, kEventDiscovery);
    return topics;
}

void MqttBridge::onConnected()
{
    logLine(QStringLiteral("MQTT broker connected"));
    // A new session: the broker's retained values may be anyone's.
    m_published.clear();
    // m_channelSent needs no reset: a value is compared only when its known bit is set.
    m_channelKnown.reset();
    m_discoveryDone = false;
    // Has to be set before the publish calls below, which return at once without a session.
    m_session = true;
    // Subscribed at each connect, because the client asks for a clean session and the broker keeps
    // no subscriptions from the last one. The + stands for one topic level, here the channel
    // number.
    if (m_commands) {
        m_client.subscribe(m_base + QStringLiteral("relay/+/set"), 1);
        m_client.subscribe(m_base + QStringLiteral("tr/+/set"), 1);
        m_client.subscribe(m_base + QStringLiteral("relay/+/pulse"), 1);
        m_client.subscribe(m_base + QStringLiteral("tr/+/pulse"), 1);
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
    // publishState() puts m_base in front again, so it is cut off here: veltra/<id>/availability
    // becomes availability.
    publishState(availabilityTopic(m_id).mid(m_base.size()), m_state.link.up ? "online" : "offline", false);
}

void MqttBridge::publishOffline()
{
    // Sent past publishState(), so that neither m_session nor an equal value in m_published holds
    // it back. m_published is not updated either, so this belongs at the end of a run.
    m_client.publish(availabilityTopic(m_id), "offline", true, 1);
}

void MqttBridge::publishStates()
{
    // Not before onConnected: the client may say connected before the
    // connected signal has come, and the states would go out twice.
    if (!m_session || !m_client.isConnected() || !m_state.reading)
        return;
    const VELTRALib::UnitStatus &status = m_state.reading->status;
    for (int i = 0; i < VELTRALib::kChannelCount; ++i)
        publishChannel(i, status.channels[size_t(i)], false);
    // Waits for a reading, whose identity the configs contain. If none exists at connect, the
    // first readingChanged() brings both the states and the configs.
    if (m_discovery && !m_discoveryDone)
        publishDiscovery();
}

void MqttBridge::publishState(const QString &topic, const QByteArray &payload, bool always)
{
    if (!m_session)
        return;
    const QString full = m_base + topic;
    // An unknown topic yields an empty array. The payloads that come through here are online and
    // offline, so the first one of a session always differs.
    if (!always && m_published.value(full) == payload)
        return;
    // Recorded only when the client took the message; after a failure the old entry stays and the
    // next call tries again.
    if (m_client.publish(full, payload, true, 1))
        m_published.insert(full, payload);
}

void MqttBridge::publishChannel(int index, qint32 value, bool always)
{
    const size_t i = size_t(index);
    // The known bit is needed because m_channelSent starts at 0: without it, a channel whose first
    // value is 0 would look already sent and never reach the broker.
    if (!always && m_channelKnown.test(i) && m_channelSent[i] == value)
        return;
    if (m_client.publish(m_channelTopics[i], channelPayload(index, value), true, 1)) {
        m_channelKnown.set(i);
        m_channelSent[i] = value;
    }
}

void MqttBridge::publishDiscovery()
{
    // Dereferences the reading unchecked; publishStates(), the caller, has made sure there is one.
    const Identity identity = identityOf(m_state.reading->status.identity);
    unittext::JsonObject deviceObject;
    // Every config carries this same object, and by its identifier Home Assistant groups the
    // entities under one device.
    deviceObject
        .addJson(u"identifiers", unittext::jsonArray({unittext::jsonString(QStringLiteral("veltra_%1").arg(m_id))}))
        .add(u"name", QStringLiteral("VELTRA %1").arg(m_id));
    if (!identity.manufacturer.isEmpty())
        deviceObject.add(u"manufacturer", identity.manufacturer);
    deviceObject.add(u"model", identity.model);
    if (!identity.version.isEmpty())
        deviceObject.add(u"sw_version", identity.version);
    if (!m_configurationUrl.isEmpty())
        deviceObject.add(u"configuration_url", m_configurationUrl);
    const QByteArray device = deviceObject.compact();
    const QString availability = availabilityTopic(m_id);
    // The start of each config. With id u1 and object di1 the unique_id is veltra_u1_di1.
    const auto common = [&](const QString &name, const Discovery &d) {
        unittext::JsonObject config;
        config.add(u"name", name).add(u"unique_id", QStringLiteral("veltra_%1_%2").arg(m_id, d.object));
        return config;
    };

    // The link: the availability topic itself, so never unavailable.
    m_client.publish(discoveryTopic(m_id, kLinkDiscovery),
                     common(QStringLiteral("Link"), kLinkDiscovery)
                         .add(u"state_topic", availability)
                         .add(u"payload_on", "online")
                         .add(u"payload_off", "offline")
                         .add(u"device_class", "connectivity")
                         .addJson(u"device", device)
                         .compact(),
                     true, 1);
    // Each datagram's text as the attribute of one event type.
    m_client.publish(discoveryTopic(m_id, kEventDiscovery),
                     common(QStringLiteral("Event"), kEventDiscovery)
                         .add(u"state_topic", m_base + QStringLiteral("event"))
                         .addJson(u"event_types", unittext::jsonArray({unittext::jsonString(u"datagram")}))
                         .add(u"value_template", "{{ {'event_type': 'datagram', 'text': value} | tojson }}")
                         .add(u"availability_topic", availability)
                         .addJson(u"device", device)
                         .compact(),
                     true, 1);
    // m_commands is part of the loop condition, so without commands no button is announced.
    for (int i = 0; i < VELTRALib::kChannelCount && m_commands; ++i) {
        if (!isOutput(i))
            continue;
        const Discovery d = buttonOf(i);
        m_client.publish(discoveryTopic(m_id, d),
                         common(VELTRALib::channelNames()[i] + QStringLiteral(" pulse"), d)
                             .add(u"command_topic", m_channelTopics[size_t(i)] + QStringLiteral("/pulse"))
                             .add(u"payload_press", "PRESS")
                             .add(u"availability_topic", availability)
                             .add(u"payload_available", "online")
                             .add(u"payload_not_available", "offline")
                             .addJson(u"device", device)
                             .compact(),
                         true, 1);
    }

    for (int i = 0; i < VELTRALib::kChannelCount; ++i) {
        const Discovery d = discoveryOf(i, m_commands);
        // The other form of an output, left by a run with the other
        // setting, would show a switch that commands nothing (or hide one).
        if (isOutput(i))
            m_client.publish(discoveryTopic(m_id, discoveryOf(i, !m_commands)), QByteArray(), true, 1);
        // An empty retained payload makes the broker drop the stored config, and Home Assistant
        // then removes the entity. Buttons go with commands, so a run without them clears any left
        // over.
        if (isOutput(i) && !m_commands)
            m_client.publish(discoveryTopic(m_id, buttonOf(i)), QByteArray(), true, 1);
        const QString &state = m_channelTopics[size_t(i)];
        unittext::JsonObject config = common(VELTRALib::channelNames()[i], d);
        config.add(u"state_topic", state)
            .add(u"availability_topic", availability)
            .add(u"payload_available", "online")
            .add(u"payload_not_available", "offline");
        if (d.component == QLatin1String("sensor")) {
            // With this class Home Assistant takes a fall of the value as a restart of the count,
            // not as negative consumption.
            config.add(u"state_class", "total_increasing");
        } else {
            // For a switch these are also the payloads Home Assistant sends, and onMessage()
            // accepts exactly ON and OFF; state_on and state_off name what it reads from the state
            // topic.
            config.add(u"payload_on", "ON").add(u"payload_off", "OFF");
            if (d.component == QLatin1String("switch"))
                config.add(u"command_topic", state + QStringLiteral("/set"))
                    .add(u"state_on", "ON")
                    .add(u"state_off", "OFF");
        }
        config.addJson(u"device", device);
        m_client.publish(discoveryTopic(m_id, d), config.compact(), true, 1);
    }
    // Stays set until onConnected() clears it, so the configs go out once a session and not at
    // each reading.
    m_discoveryDone = true;
}

void MqttBridge::event(const QString &text)
{
    if (!m_client.isConnected())
        return;
    // Not retained: a stored datagram would reach each later subscriber as if it had just
    // happened. Those that come while the broker is away are dropped, not queued.
    m_client.publish(m_base + QStringLiteral("event"), text.toUtf8(), false, 0);
}

void MqttBridge::onMessage(const QString &topic, const QByteArray &payload, bool retained)
{
    const bool pulse = topic.endsWith(QLatin1String("/pulse"));
    if (!m_commands || !topic.startsWith(m_base) || !(pulse || topic.endsWith(QLatin1String("/set"))))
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
    // The lengths of "/pulse" and "/set". With the base veltra/u1/ (10 characters),
    // veltra/u1/relay/3/set has 21, and 21 - 10 - 4 leaves the 7 of relay/3.
    const qsizetype suffix = pulse ? 6 : 4;
    const QStringView name = QStringView(topic).mid(m_base.size(), topic.size() - m_base.size() - suffix);
    const auto output = OutputRef::parse(name);
    if (!output) {
        complain(topic, QStringLiteral("no such output"));
        return;
    }
    // The match is exact, including case: "on" is refused, and so is ON on a pulse topic.
    if (pulse ? payload != "PRESS" : payload != "ON" && payload != "OFF") {
        complain(topic, QStringLiteral("payload %1 is not %2")
                            .arg(QString::fromUtf8(payload.left(32)),
                                 pulse ? QStringLiteral("PRESS") : QStringLiteral("ON or OFF")));
        return;
    }
    WriteCommand command;
    command.output = *output;
    command.on = pulse || payload == "ON";
    command.pulseMs = pulse ? m_pulseMs : 0;
    // The callback may run after this function has returned, so it holds its own copy of the
    // topic. A false return means the command was not accepted, and it is reported below.
    const bool taken = m_submit(command, [this, topic](const WriteResult &result) {
        // For these two outcomes result.group is used as the state read back from the unit; for
        // the others nothing is published and the error text is logged instead.
        const bool readBack =
            result.outcome == WriteResult::Outcome::Done || result.outcome == WriteResult::Outcome::Refused;
        if (readBack) {
            // Published even when unchanged, so that a switch shown as
            // asked snaps back to what the unit holds.
            publishChannel(outputIndex(result.output), result.group[size_t(result.output.channel - 1)], true);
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
    // Topic names come from whoever publishes, so the table is bounded: the first 64 topics get
    // their own entry, and any further one shares "*", which makes 65 at most.
    const QString key = m_lastComplaint.contains(topic) || m_lastComplaint.size() < kMaxComplaintTopics
        ? topic
        : QStringLiteral("*");
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const auto last = m_lastComplaint.constFind(key);
    // Counted from the last complaint that was logged, as suppressed ones do not renew the time; a
    // steady stream of bad commands still shows once per interval.
    if (last != m_lastComplaint.constEnd() && now - *last < kComplaintIntervalMs)
        return;
    m_lastComplaint.insert(key, now);
    logLine(QStringLiteral("MQTT command on %1 ignored: %2 (told at most once a minute)").arg(topic, what));
}

} // namespace bridge
