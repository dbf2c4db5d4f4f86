#pragma once

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <optional>

// The bridge's log: one line per state change on standard error, prefixed
// with the program's name, escaped by the one rule (outside text in it, such
// as an error description or a topic, cannot reach the terminal raw), written
// in one call so that lines from different threads never interleave. Never
// handed a secret.
namespace bridge {

void logLine(const QString &text);

// For what may happen too often to log each time (a flood of datagrams):
// counts each time and lets one line through at most once a minute, the first
// at once.
class LogThrottle
{
public:
    // How many times it happened since the last line, this one included, when
    // a line is due now; 0 when not.
    quint64 count();

private:
    quint64 m_untold = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastLine;
};

} // namespace bridge
