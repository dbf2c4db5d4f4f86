#include "bridgelog.h"

#include "unittext.h"

#include <unistd.h>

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

} // namespace bridge
