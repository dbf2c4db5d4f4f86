/*
 * Builds the HTTP server's requests and answers, and carries an answer back to the connection that
 * asked. A responder holds a guarded pointer and the request's serial number; the connection
 * compares that number with its current request, so a late or second answer is ignored.
 */
#include "httpmessage.h"

#include "httpconnection.h"
#include "unittext.h"

namespace bridge {

// Returns the first match. The comparison is exact, so name must be in lower case; an absent
// header and an empty one look the same.
QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key == name)
            return value;
    return QByteArray();
}

HttpResponse HttpResponse::json(int status, const QByteArray &body)
{
    HttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

// The content type is HttpResponse's default, application/json.
HttpResponse HttpResponse::message(int status, const QString &text)
{
    return json(status, unittext::JsonObject().add(u"message", text).compact() + '\n');
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Keeps the status line complete for a code not listed above.
    default: return "Unknown";
    }
}

HttpResponder::HttpResponder(HttpConnection *connection, quint64 serial) : m_connection(connection), m_serial(serial) {}

void HttpResponder::send(const HttpResponse &response) const
{
    // The QPointer turns null once the connection is destroyed.
    if (m_connection)
        m_connection->respond(m_serial, response);
}

HttpStream *HttpResponder::startStream(const HttpResponse &head) const
{
    return m_connection ? m_connection->startStream(m_serial, head) : nullptr;
}

} // namespace bridge
