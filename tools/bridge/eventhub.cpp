#include "eventhub.h"

#include "httpstream.h"
#include "statusbody.h"
#include "unitstatus.h"
#include "unittext.h"

#include <QRandomGenerator>

#include <algorithm>
#include <utility>

namespace bridge {

namespace {

// Where a client that loses its connection starts again, in ms.
const QByteArray kPreamble = "retry: 1000\n\n";
const QByteArray kKeepAlive = ": keep-alive\n\n";
// Of a datagram's text, so that one message stays far below a client's bound
// and the ring bounded in bytes too (a datagram may be 64 KiB; the unit's
// are a few words).
constexpr qsizetype kMaxEventText = 1024;
// Held events go out at once beyond this, a small part of a client's bound.
constexpr qsizetype kMaxHeld = 16 * 1024;

QByteArray randomRun()
{
    quint64 bits = QRandomGenerator::system()->generate64();
    return QByteArray::number(bits, 16).rightJustified(16, '0');
}

} // namespace

EventHub::EventHub(const StatusBody &status, const Settings &settings, QObject *parent)
    : QObject(parent), m_status(status), m_settings(settings), m_run(randomRun())
{
    m_keepAlive.setInterval(m_settings.keepAliveMs);
    connect(&m_keepAlive, &QTimer::timeout, this, &EventHub::keepAlive);
    m_holdTimer.setSingleShot(true);
    m_holdTimer.setInterval(m_settings.eventHoldMs);
    connect(&m_holdTimer, &QTimer::timeout, this, &EventHub::releaseHeld);
}

EventHub::~EventHub()
{
    for (const QPointer<HttpStream> &stream : std::as_const(m_clients))
        if (stream)
            stream->close();
}

int EventHub::clientCount() const { return int(m_clients.size()); }

QByteArray EventHub::message(quint64 seq, const char *type, const QByteArray &data) const
{
    QByteArray out;
    out.reserve(data.size() + m_run.size() + 48);
    out += "id: ";
    out += m_run;
    out += '-';
    out += QByteArray::number(seq);
    out += "\nevent: ";
    out += type;
    out += "\ndata: ";
    out += data;
    out += "\n\n";
    return out;
}

QByteArray EventHub::record(const char *type, const QByteArray &data)
{
    const quint64 seq = ++m_seq;
    QByteArray bytes = message(seq, type, data);
    m_ring.emplace_back(seq, bytes);
    while (m_ring.size() > size_t(std::max(1, m_settings.ringSize))) {
        m_evicted = m_ring.front().first;
        m_ring.pop_front();
    }
    return bytes;
}

void EventHub::broadcast(const char *type, const QByteArray &data)
{
    QByteArray bytes = record(type, data);
    // What is held goes first, in the order numbered, in one write.
    if (!m_held.isEmpty())
        bytes.prepend(std::exchange(m_held, QByteArray()));
    m_holdTimer.stop();
    sendToAll(bytes);
}

void EventHub::releaseHeld()
{
    m_holdTimer.stop();
    if (!m_held.isEmpty())
        sendToAll(std::exchange(m_held, QByteArray()));
}

void EventHub::sendToAll(const QByteArray &bytes)
{
    // A copy of the list: a stream that refuses may close and be taken out meanwhile.
    const QList<QPointer<HttpStream>> clients = m_clients;
    for (const QPointer<HttpStream> &stream : clients)
        sendTo(stream, bytes);
}

bool EventHub::sendTo(HttpStream *stream, const QByteArray &bytes)
{
    ++m_sends;
    if (stream && stream->send(bytes))
        return true;
    // Refused: the stream has closed (the client left or fell behind its bound).
    m_clients.removeAll(stream);
    if (m_clients.isEmpty())
        m_keepAlive.stop();
    return false;
}

QByteArray EventHub::snapshot() const
{
    QByteArray data = m_status.compact(SteadyClock::now());
    data.chop(1); // the object's closing brace: the events go inside
    QList<QByteArray> events(m_events.begin(), m_events.end());
    data += ",\"events\":" + unittext::jsonArray(events) + '}';
    return data;
}

std::optional<quint64> EventHub::resumePoint(const QByteArray &lastEventId) const
{
    // <run>-<seq>, the run this one's, the sequence number one this run has
    // given out, with every message after it still in the ring.
    const qsizetype dash = lastEventId.lastIndexOf('-');
    if (dash < 0 || lastEventId.left(dash) != m_run)
        return std::nullopt;
    const QByteArray digits = lastEventId.mid(dash + 1);
    if (digits.isEmpty() || digits.size() > 20
        || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const quint64 seq = digits.toULongLong(&ok);
    if (!ok || seq > m_seq || seq < m_evicted)
        return std::nullopt;
    return seq;
}

void EventHub::addClient(HttpStream *stream, const QByteArray &lastEventId)
{
    if (!stream)
        return;
    // What is held is in the ring and the snapshot already: out to the
    // others first, so that this one does not get it twice.
    releaseHeld();
    QByteArray first = kPreamble;
    if (const auto from = resumePoint(lastEventId)) {
        for (const auto &[seq, bytes] : m_ring)
            if (seq > *from)
                first += bytes;
    } else {
        first += message(++m_seq, "snapshot", snapshot());
    }
    connect(stream, &HttpStream::closed, this, [this, stream] {
        m_clients.removeAll(stream);
        if (m_clients.isEmpty())
            m_keepAlive.stop();
    });
    m_clients.append(stream);
    if (sendTo(stream, first) && !m_keepAlive.isActive())
        m_keepAlive.start();
}

void EventHub::keepAlive()
{
    const QList<QPointer<HttpStream>> clients = m_clients;
    for (const QPointer<HttpStream> &stream : clients)
        sendTo(stream, kKeepAlive);
}

void EventHub::reading(const Reading &reading, const Channels &changed)
{
    if (changed.none()) {
        releaseHeld();
        return;
    }
    broadcast("change", unittext::JsonObject()
                            .add(u"time", unittext::isoTime(reading.time))
                            .addJson(u"channels", VELTRALib::channelsObject(reading.status, changed).compact())
                            .compact());
}

void EventHub::link(const LinkInfo &link) { broadcast("link", linkJson(link)); }

void EventHub::event(const QDateTime &arrived, const QString &text)
{
    const QString kept = text.size() > kMaxEventText ? text.left(kMaxEventText) + QChar(0x2026) : text;
    const QByteArray data = unittext::JsonObject().add(u"time", unittext::isoTime(arrived)).add(u"text", kept).compact();
    m_events.push_front(data);
    while (m_events.size() > size_t(std::max(0, m_settings.eventsKept)))
        m_events.pop_back();
    if (m_settings.eventHoldMs <= 0) {
        broadcast("event", data);
        return;
    }
    // Out with the change of the reading the datagram brings, or alone when
    // none comes in time.
    m_held += record("event", data);
    if (m_held.size() >= kMaxHeld)
        releaseHeld();
    else if (!m_holdTimer.isActive())
        m_holdTimer.start();
}

void EventHub::pulses(const QList<PendingPulse> &pending)
{
    const auto find = [](const QList<PendingPulse> &list, const OutputRef &output) {
        return std::find_if(list.begin(), list.end(), [&](const PendingPulse &p) { return p.output == output; });
    };
    for (const PendingPulse &old : std::as_const(m_pending))
        if (find(pending, old.output) == pending.end())
            broadcast("pulse", unittext::JsonObject().add(u"output", old.output.name()).add(u"state", "end").compact());
    const auto now = SteadyClock::now();
    for (const PendingPulse &pulse : pending) {
        const auto known = find(m_pending, pulse.output);
        if (known != m_pending.end() && known->offAt == pulse.offAt)
            continue;
        const qint64 left = std::chrono::duration_cast<std::chrono::milliseconds>(pulse.offAt - now).count();
        broadcast("pulse", unittext::JsonObject()
                               .add(u"output", pulse.output.name())
                               .add(u"state", "start")
                               .add(u"off_in_ms", std::max<qint64>(0, left))
                               .compact());
    }
    m_pending = pending;
}

} // namespace bridge
