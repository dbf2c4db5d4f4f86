#pragma once

#include "httpmessage.h"

#include <QByteArray>

#include <optional>

namespace bridge {

// The web console's files, compiled into the program (web/ and the icon): the
// page at "/", its style sheet and script, and the icon. Every answer carries
// the headers that keep the page to its own origin: no inline script or
// style, no framing, no sniffing, no referrer.
namespace webconsole {

// The answer for a path that names one of the files; nothing for any other.
std::optional<HttpResponse> asset(const QByteArray &path);

// The headers every page answer carries.
QList<std::pair<QByteArray, QByteArray>> securityHeaders();

} // namespace webconsole

} // namespace bridge
