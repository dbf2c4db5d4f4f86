#pragma once

#include "bridgetypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <optional>

namespace bridge {

class HttpStream;
class StatusBody;

// The event stream's clients and what they are sent, as Server-Sent Events:
// a snapshot first (the status and the latest event datagrams), then a
// change with the channels that changed at each reading, the link when it
// changes, each event datagram and each pulse's start and end. Every
// message is written once and the same bytes go to every client; a client
// whose stream refuses them (it fell too far behind) is let go, the others
// go on. Recent messages are kept in a bounded ring so that a client that
// comes back with Last-Event-ID gets exactly what it missed.
// Main thread only.
class EventHub : public QObject
{
    Q_OBJECT
public:
    struct Settings {
        int ringSize = 1024;      // messages kept for resuming
        int eventsKept = 50;      // event datagrams in a snapshot
        int keepAliveMs = 15000;  // a comment line this often
        // An event datagram's message waits this long at most for the
        // reading it brings, so that both reach each client in one write
        // (the cost of a stream is its writes); 0 sends it at once.
        int eventHoldMs = 0;
    };

    using Channels = VELTRALib::ChannelSet;

    EventHub(const StatusBody &status, const Settings &settings, QObject *parent = nullptr);
    ~EventHub() override;

    // The random token that names this run in every id.
    const QByteArray &run() const { return m_run; }
    int clientCount() const;

    // A client whose head has gone out. lastEventId is the request's
    // Last-Event-ID, empty when it had none.
    void addClient(HttpStream *stream, const QByteArray &lastEventId);

    // A good reading; changed says which channels differ from the one
    // before (all of them for the first).
    void reading(const Reading &reading, const Channels &changed);
    void link(const LinkInfo &link);
    void event(const QDateTime &arrived, const QString &text);
    // The worker's table of pending pulses, whenever it changes.
    void pulses(const QList<PendingPulse> &pending);

    // How many messages were written (once each, whatever the clients).
    quint64 messagesWritten() const { return m_seq; }
    // Writes to each client so far (a held event goes out with what follows it).
    quint64 sends() const { return m_sends; }

private:
    QByteArray message(quint64 seq, const char *type, const QByteArray &data) const;
    void broadcast(const char *type, const QByteArray &data);
    // Numbers the message and keeps it for resuming; its bytes.
    QByteArray record(const char *type, const QByteArray &data);
    void sendToAll(const QByteArray &bytes);
    void releaseHeld();
    bool sendTo(HttpStream *stream, const QByteArray &bytes);
    QByteArray snapshot() const;
    // The sequence number after which a client resumes; none when it cannot.
    std::optional<quint64> resumePoint(const QByteArray &lastEventId) const;
    void keepAlive();

    const StatusBody &m_status;
    Settings m_settings;
    QByteArray m_run;
    quint64 m_seq = 0;
    quint64 m_evicted = 0; // the highest sequence number no longer in the ring
    std::deque<std::pair<quint64, QByteArray>> m_ring;
    std::deque<QByteArray> m_events; // newest first, as JSON objects
    QList<PendingPulse> m_pending;
    QList<QPointer<HttpStream>> m_clients;
    QTimer m_keepAlive;
    QByteArray m_held; // event messages numbered and kept, not yet sent
    QTimer m_holdTimer;
    quint64 m_sends = 0;
};

} // namespace bridge
