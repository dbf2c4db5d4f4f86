#include "webconsole.h"

#include <QFile>

namespace bridge::webconsole {

namespace {

struct Asset {
    const char *path;
    const char *resource;
    const char *contentType;
};

constexpr Asset kAssets[] = {
    {"/", ":/web/index.html", "text/html; charset=utf-8"},
    {"/console.css", ":/web/console.css", "text/css; charset=utf-8"},
    {"/console.js", ":/web/console.js", "text/javascript; charset=utf-8"},
    {"/favicon.ico", ":/web/favicon.ico", "image/x-icon"},
};

// Read once: the files cannot change while the program runs.
QList<std::pair<QByteArray, HttpResponse>> loadAssets()
{
    QList<std::pair<QByteArray, HttpResponse>> loaded;
    for (const Asset &entry : kAssets) {
        QFile file(QString::fromLatin1(entry.resource));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        HttpResponse response;
        response.contentType = entry.contentType;
        response.body = file.readAll();
        response.headers = securityHeaders();
        loaded.append({QByteArray(entry.path), response});
    }
    return loaded;
}

} // namespace

QList<std::pair<QByteArray, QByteArray>> securityHeaders()
{
    return {
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
}

std::optional<HttpResponse> asset(const QByteArray &path)
{
    static const QList<std::pair<QByteArray, HttpResponse>> assets = loadAssets();
    for (const auto &[name, response] : assets)
        if (name == path)
            return response;
    return std::nullopt;
}

} // namespace bridge::webconsole
