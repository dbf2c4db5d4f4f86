#pragma once

#include "bridgetypes.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <bitset>

namespace bridge {

class MqttClient;

// The unit under veltra/<id>/ at an MQTT broker: retained states (di/N,
// counter/N, relay/N, tr/N), published in full at each connect and then on
// change only; the event datagrams on event; availability online/offline
// (offline also while the unit's link is down, and as the last will); and,
// with commands, relay/N/set and tr/N/set. With discovery, Home Assistant
// configs for every channel: the outputs as switches with commands, as
// read-only binary sensors without; the link as a connectivity sensor, the
// event datagrams as an event entity and, with commands, a button per
// output that pulses it (relay/N/pulse, tr/N/pulse).
//
// Who may command is the broker's to decide (its ACL); the bridge adds that a
// command is a message published now: one the broker delivers from its
// retained store (at every subscribe, so at every start and reconnect) is
// never executed, and is cleared where the broker lets the bridge.
class MqttBridge : public QObject
{
    Q_OBJECT
public:
    MqttBridge(MqttClient &client, const QString &id, bool discovery, bool commands, const BridgeState &state,
               SubmitWrite submit, QObject *parent = nullptr);

    // Discovery's link to the bridge's own pages (none when empty).
    void setConfigurationUrl(const QString &url) { m_configurationUrl = url; }
    // How long a press of an output's button keeps it on.
    void setPulseMs(int ms) { m_pulseMs = ms; }

    // The bridge's state changed.
    void readingChanged();
    void linkChanged();
    void event(const QString &text);
    // Stopping: availability offline.
    void publishOffline();

    static QString availabilityTopic(const QString &id);
    // The retained discovery config topics of every channel, in both forms
    // of an output (switch and binary sensor), of the link, the events and
    // the outputs' buttons.
    static QStringList discoveryTopics(const QString &id);

private:
    void onConnected();
    void onMessage(const QString &topic, const QByteArray &payload, bool retained);
    void publishStates();
    void publishAvailability();
    void publishDiscovery();
    void publishState(const QString &topic, const QByteArray &payload, bool always);
    // The channel's retained state, unless the broker holds that value already.
    void publishChannel(int index, qint32 value, bool always);
    void complain(const QString &topic, const QString &what);

    MqttClient &m_client;
    QString m_id;
    QString m_base; // veltra/<id>/
    bool m_discovery;
    bool m_commands;
    bool m_discoveryDone = false;
    bool m_session = false; // onConnected has run for the broker's current session
    const BridgeState &m_state;
    SubmitWrite m_submit;
    QString m_configurationUrl;
    int m_pulseMs = 500;
    QHash<QString, QByteArray> m_published;   // what the broker holds, by topic
    // The channels' topics and what the broker holds of them, compared by
    // value at each reading.
    std::array<QString, VELTRALib::kChannelCount> m_channelTopics;
    std::array<qint32, VELTRALib::kChannelCount> m_channelSent{};
    std::bitset<VELTRALib::kChannelCount> m_channelKnown;
    QHash<QString, qint64> m_lastComplaint;   // by topic, ms since the epoch
};

} // namespace bridge
