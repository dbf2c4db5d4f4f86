/*
 * Writes the bridge's log lines to standard error and limits how often a recurring event gets one.
 */
#include "bridgelog.h"

#include "unittext.h"

#include <unistd.h>

#include <utility>

namespace bridge {

void logLine(const QString &text)
{
    const QByteArray line = "veltra-bridge: " + unittext::escaped(text).toUtf8() + '\n';
    qsizetype done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.constData() + done, size_t(line.size() - done));
        if (n <= 0)
            return; // nowhere to say it
        done += n;
    }
}

// Calls that return 0 are added to the next line: after a first line, five such calls make the
// next due one return 6.
quint64 LogThrottle::count()
{
    ++m_untold;
    const auto now = std::chrono::steady_clock::now();
    if (m_lastLine && now - *m_lastLine < std::chrono::minutes(1))
        return 0;
    m_lastLine = now;
    return std::exchange(m_untold, 0);
}

} // namespace bridge
