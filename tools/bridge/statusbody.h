#pragma once

#include "bridgetypes.h"

#include <QByteArray>

namespace bridge {

// The body of GET /api/v1/status and of the event stream's snapshot, built
// once after each change of what it reports (a reading, the link, the
// pending pulses) and then only sent. The reading's age and the pulses' time
// left change with every request: they are written into the built text at
// the two places kept for them, so the answer is the same as a fresh build.
// Main thread only.
class StatusBody
{
public:
    explicit StatusBody(const BridgeState &state) : m_state(state) {}

    // The state changed: the next answer builds the text again.
    void invalidate() { m_valid = false; }

    // 200 with the status (one member a line), or 503 with the link alone
    // before the first reading.
    int httpStatus() const { return m_state.reading ? 200 : 503; }
    QByteArray indented(SteadyClock::time_point now) const;
    // The same object in one line, without a line end.
    QByteArray compact(SteadyClock::time_point now) const;

    // How many times the text was built, for the tests.
    quint64 builds() const { return m_builds; }

private:
    // head + age + middle + pulses + tail.
    struct Form {
        QByteArray head;
        QByteArray middle;
        QByteArray tail;
    };

    void build() const;
    QByteArray fill(const Form &form, SteadyClock::time_point now) const;

    const BridgeState &m_state;
    mutable Form m_indented;
    mutable Form m_compact;
    mutable bool m_valid = false;
    mutable quint64 m_builds = 0;
};

// {"state": "up"|"down", "error": N, "description": "...", "since": "..."}
QByteArray linkJson(const LinkInfo &link);

} // namespace bridge
