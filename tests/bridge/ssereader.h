#pragma once

#include "httpstream.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

// The tests' side of the event stream: its text cut into messages, and a
// stream that records what the hub sends, holding a bound like the server's
// (a client that does not read falls behind it and is dropped).
namespace testsupport {

struct SseMessage {
    QByteArray id;
    QByteArray type;
    QByteArray data;
    QJsonObject json() const { return QJsonDocument::fromJson(data).object(); }
};

// Whole messages in text, taken from its front; what is left stays. Comment
// lines are counted into comments, field lines other than id, event and
// data (retry) are skipped.
inline QList<SseMessage> takeMessages(QByteArray &text, int *comments = nullptr)
{
    QList<SseMessage> messages;
    for (qsizetype end; (end = text.indexOf("\n\n")) >= 0;) {
        SseMessage message;
        for (const QByteArray &line : text.left(end).split('\n')) {
            if (line.startsWith(':')) {
                if (comments)
                    ++*comments;
            } else if (line.startsWith("id: ")) {
                message.id = line.mid(4);
            } else if (line.startsWith("event: ")) {
                message.type = line.mid(7);
            } else if (line.startsWith("data: ")) {
                message.data = line.mid(6);
            }
        }
        if (!message.type.isEmpty())
            messages.append(message);
        text.remove(0, end + 2);
    }
    return messages;
}

class RecordingStream final : public bridge::HttpStream
{
public:
    // reads: the client takes everything at once; else it reads nothing and
    // the stream closes once more than bound bytes wait.
    explicit RecordingStream(bool reads = true, qsizetype bound = 256 * 1024) : m_reads(reads), m_bound(bound) {}

    bool send(const QByteArray &bytes) override
    {
        if (m_closed)
            return false;
        if (!m_reads && m_waiting + bytes.size() > m_bound) {
            close();
            return false;
        }
        if (!m_reads)
            m_waiting += bytes.size();
        text += bytes;
        return true;
    }
    void close() override
    {
        if (m_closed)
            return;
        m_closed = true;
        emit closed();
    }
    bool isClosed() const { return m_closed; }

    QByteArray text; // everything sent so far; takeMessages() consumes it

private:
    bool m_reads;
    qsizetype m_bound;
    qsizetype m_waiting = 0;
    bool m_closed = false;
};

} // namespace testsupport
