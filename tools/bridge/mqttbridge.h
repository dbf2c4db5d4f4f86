#pragma once

#include "bridgetypes.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

namespace bridge {

class MqttClient;

// The unit under veltra/<id>/ at an MQTT broker: retained states (di/N,
// counter/N, relay/N, tr/N), published in full at each connect and then on
// change only; the event datagrams on event; availability online/offline
// (offline also while the unit's link is down, and as the last will); and,
// with commands, relay/N/set and tr/N/set. With discovery, Home Assistant
// configs for every channel: the outputs as switches with commands, as
// read-only binary sensors without.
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

    // The bridge's state changed.
    void readingChanged();
    void linkChanged();
    void event(const QString &text);
    // Stopping: availability offline.
    void publishOffline();

    static QString availabilityTopic(const QString &id);
    // The retained discovery config topics of every channel, in both forms
    // of an output (switch and binary sensor).
    static QStringList discoveryTopics(const QString &id);

private:
    void onConnected();
    void onMessage(const QString &topic, const QByteArray &payload, bool retained);
    void publishStates();
    void publishAvailability();
    void publishDiscovery();
    void publishState(const QString &topic, const QByteArray &payload, bool always);
    void complain(const QString &topic, const QString &what);

    MqttClient &m_client;
    QString m_id;
    QString m_base; // veltra/<id>/
    bool m_discovery;
    bool m_commands;
    bool m_discoveryDone = false;
    const BridgeState &m_state;
    SubmitWrite m_submit;
    QHash<QString, QByteArray> m_published;   // what the broker holds, by topic
    QHash<QString, qint64> m_lastComplaint;   // by topic, ms since the epoch
    qint64 m_eventWindowStart = 0;
    int m_eventsInWindow = 0;
    quint64 m_eventsDropped = 0;
    qint64 m_lastDropLog = 0;
};

} // namespace bridge
