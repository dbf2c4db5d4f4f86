#pragma once

#include "faultshaping.h"
#include "unitmap.h"

#include <QString>

#include <sys/socket.h>

#include <functional>
#include <mutex>

// The simulator's log: where its lines go, one call at a time, and the texts
// it writes for a request served. The words are those of the component's
// trace (FCnn start=A count=N), so that the two logs read side by side.
namespace unitsim {

class Log
{
public:
    explicit Log(std::function<void(const QString &line)> sink) : m_sink(std::move(sink)) {}
    // False when nobody listens: the caller can skip making the text.
    bool enabled() const { return bool(m_sink); }
    void operator()(const QString &line)
    {
        if (!m_sink)
            return;
        std::lock_guard lock(m_mutex);
        m_sink(line);
    }

private:
    std::function<void(const QString &line)> m_sink;
    std::mutex m_mutex;
};

// A request ADU of MBAP length `length`: a request too short for its
// function says so, an unknown function is named alone.
QString requestText(const uint8_t *request, int length);

// What was sent, read back from the frame: the exception or the values,
// and in brackets every way in which the frame departs from a good one.
QString sentText(const uint8_t *request, const Answer &answer, const QByteArray &frame, const Faults &faults);

// host:port, [v6]:port; "?" when it cannot be told.
QString peerText(const sockaddr_storage &peer, socklen_t length);

} // namespace unitsim
