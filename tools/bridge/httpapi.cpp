/*
 * Routes each HTTP request by path, checks its method and answers with JSON, metrics text, a
 * console page or an event stream. Reads are answered within handle() from state held by
 * reference, while a PUT passes the token, output and body checks of put() before it goes to the
 * submit function. The answer to a write comes later, from a callback that turns the WriteResult
 * into a status and a JSON body. Each request needs an answer, because its connection stops the
 * deadline and handles no further request until one arrives.
 */
#include "httpapi.h"

#include "defaults.h"
#include "eventhub.h"
#include "httpstream.h"
#include "metrics.h"
#include "secretfile.h"
#include "statusbody.h"
#include "unittext.h"
#include "webconsole.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace bridge {

namespace {

using VELTRALib::defaults::kMaxPulseMs;
using VELTRALib::defaults::kMinPulseMs;

// A default Route has Kind::None, which handle() answers with 404; output stays empty for every
// kind but Output.
struct Route {
    enum class Kind { Status, Events, Trend, Output, Metrics, Health, Page, None } kind = Kind::None;
    QByteArray output; // Output: "relay/4", "tr/x" as written
};

// Fixed paths are compared whole and before the console's assets, so an API path wins over an
// asset of the same name.
Route route(const QByteArray &path)
{
    if (path == "/api/v1/status")
        return {Route::Kind::Status, {}};
    if (path == "/api/v1/events")
        return {Route::Kind::Events, {}};
    if (path == "/api/v1/trend")
        return {Route::Kind::Trend, {}};
    if (path == "/metrics")
        return {Route::Kind::Metrics, {}};
    if (path == "/healthz")
        return {Route::Kind::Health, {}};
    // Only the prefix is matched here; put() parses the rest, so a bad channel gets 400 and not
    // 404. Both prefixes start with the 8 characters "/api/v1/", so mid(8) turns /api/v1/relay/4
    // into relay/4.
    for (const char *prefix : {"/api/v1/relay/", "/api/v1/tr/"})
        if (path.startsWith(prefix))
            return {Route::Kind::Output, path.mid(8)};
    if (webconsole::asset(path))
        return {Route::Kind::Page, {}};
    return {};
}

// Valid only while error is empty. A pulseMs of 0 means a plain switch to on; a pulse leaves on
// false.
struct Body {
    bool on = false;
    int pulseMs = 0;
    QString error;
};

Body parseBody(const QByteArray &bytes)
{
    Body body;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    const QString expected = QStringLiteral("a body {\"on\": true|false} or {\"pulse_ms\": %1..%2}")
                                 .arg(kMinPulseMs)
                                 .arg(kMaxPulseMs);
    // Exactly one member is allowed, so {"on": true, "pulse_ms": 500} is refused rather than one
    // of the two being silently ignored.
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || document.object().size() != 1) {
        body.error = expected;
        return body;
    }
    const QJsonObject object = document.object();
    // A non-boolean such as {"on": 1} falls through to the pulse check, finds no pulse_ms there
    // and ends in the same error.
    if (object.contains(QLatin1String("on")) && object.value(QLatin1String("on")).isBool()) {
        body.on = object.value(QLatin1String("on")).toBool();
        return body;
    }
    const QJsonValue pulse = object.value(QLatin1String("pulse_ms"));
    const double ms = pulse.toDouble(-1);
    // JSON numbers are doubles, so a fraction such as 250.5 is caught by comparing with its floor.
    // The range is checked before the cast to int, which would be undefined for a value too large
    // for it.
    if (pulse.isDouble() && ms == std::floor(ms) && ms >= kMinPulseMs && ms <= kMaxPulseMs) {
        body.pulseMs = int(ms);
        return body;
    }
    body.error = expected;
    return body;
}

// There is no default label, so a compiler can warn when a new outcome is not handled; Failed
// leaves the switch and becomes 502.
int statusOf(WriteResult::Outcome outcome)
{
    switch (outcome) {
    case WriteResult::Outcome::Done:
        return 200;
    case WriteResult::Outcome::Refused:
        return 409;
    case WriteResult::Outcome::LinkDown:
        return 503;
    case WriteResult::Outcome::TimedOut:
        return 504;
    case WriteResult::Outcome::Failed:
        break;
    }
    return 502;
}

// Done and Refused report the output's state and its whole group; the other outcomes report an
// error number and a description instead.
QByteArray resultJson(const WriteResult &result)
{
    unittext::JsonObject object;
    object.add(u"output", result.output.name());
    const bool readBack = result.outcome == WriteResult::Outcome::Done || result.outcome == WriteResult::Outcome::Refused;
    if (readBack) {
        // Channels count from 1 and the array from 0: channel 4 is read at index 3.
        const qint32 state = result.group[size_t(result.output.channel - 1)];
        object.add(u"state", unittext::onOff(state));
        if (result.pulseMs > 0)
            object.add(u"pulse_ms", result.pulseMs);
        unittext::JsonObject group;
        for (int n = 1; n <= result.output.groupSize(); ++n)
            group.add(OutputRef{result.output.tr, n}.channelName(), unittext::onOff(result.group[size_t(n - 1)]));
        object.addJson(u"group", group.compact());
        if (result.outcome == WriteResult::Outcome::Refused)
            object.add(u"description", QStringLiteral("%1 is %2 after %3 was asked")
                                           .arg(result.output.channelName(), unittext::onOff(state),
                                                result.asked ? QStringLiteral("ON") : QStringLiteral("OFF")));
    } else {
        object.add(u"error", qint64(result.error)).add(u"description", result.description);
    }
    return object.compact() + '\n';
}

// HTTP requires a 405 to name the permitted methods in Allow.
HttpResponse notAllowed(const QByteArray &allow)
{
    HttpResponse response = HttpResponse::message(405, QStringLiteral("method not allowed"));
    response.headers.append({QByteArray("Allow"), allow});
    return response;
}

} // namespace

// The state, status and metrics are kept as references and must outlive this object; the token and
// version are copied.
HttpApi::HttpApi(const BridgeState &state, const StatusBody &status, const Metrics &metrics, const QByteArray &token,
                 SubmitWrite submit, const QString &version)
    : m_state(state), m_status(status), m_metrics(metrics), m_token(token), m_submit(std::move(submit)),
      m_version(version)
{
}

// An unknown path gets 404 whatever its method. HEAD takes the same way as GET, and the connection
// leaves the body out.
void HttpApi::handle(const HttpRequest &request, const HttpResponder &responder) const
{
    const Route target = route(request.path);
    const bool get = request.method == "GET" || request.method == "HEAD";
    switch (target.kind) {
    case Route::Kind::None:
        responder.send(HttpResponse::message(404, QStringLiteral("no such resource")));
        return;
    case Route::Kind::Output:
        if (request.method != "PUT")
            responder.send(notAllowed("PUT"));
        else
            put(request, target.output, responder);
        return;
    case Route::Kind::Status:
    case Route::Kind::Events:
    case Route::Kind::Trend:
    case Route::Kind::Metrics:
    case Route::Kind::Health:
    case Route::Kind::Page:
        break;
    }
    if (!get) {
        responder.send(notAllowed("GET, HEAD"));
        return;
    }
    if (target.kind == Route::Kind::Events) {
        HttpResponse head;
        head.contentType = "text/event-stream; charset=utf-8";
        // Null for HEAD (the head alone went out) and beyond the streams' cap (503 went out).
        if (HttpStream *stream = responder.startStream(head); stream && m_hub)
            m_hub->addClient(stream, request.header("last-event-id"));
    } else if (target.kind == Route::Kind::Status) {
        responder.send(HttpResponse::json(m_status.httpStatus(), m_status.indented(SteadyClock::now())));
    } else if (target.kind == Route::Kind::Page) {
        // The dereference relies on route() having found an asset for this same path.
        responder.send(*webconsole::asset(request.path));
    } else if (target.kind == Route::Kind::Trend) {
        responder.send(HttpResponse::json(200, m_state.trend.json(QDateTime::currentMSecsSinceEpoch())));
    } else if (target.kind == Route::Kind::Health) {
        // A link that is down shows in the status code too, so a probe need not read the body.
        responder.send(HttpResponse::json(m_state.link.up ? 200 : 503,
                                          "{\"link\":" + linkJson(m_state.link) + "}\n"));
    } else {
        HttpResponse response;
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        response.body = m_metrics.exposition(m_state.reading, m_state.link, SteadyClock::now(), m_version);
        responder.send(response);
    }
}

void HttpApi::put(const HttpRequest &request, const QByteArray &outputText, const HttpResponder &responder) const
{
    // Tested before the header, so an empty token is never compared with what a client sent.
    if (m_token.isEmpty()) {
        responder.send(HttpResponse::message(403, QStringLiteral("the bridge is read-only (started without --token-file)")));
        return;
    }
    const QByteArray authorization = request.header("authorization");
    // The scheme matches in any case: "BEARER abc" passes and leaves "abc" after mid(7). A size
    // above 7 means something follows the space.
    const bool bearer = authorization.size() > 7 && authorization.left(7).toLower() == "bearer ";
    if (!bearer || !sameSecret(authorization.mid(7).trimmed(), m_token)) {
        HttpResponse response = HttpResponse::message(401, QStringLiteral("a valid bearer token is required"));
        response.headers.append({QByteArray("WWW-Authenticate"), QByteArray("Bearer")});
        responder.send(response);
        return;
    }
    const auto output = OutputRef::parse(QString::fromLatin1(outputText));
    if (!output) {
        responder.send(HttpResponse::message(400, QStringLiteral("no such output (relay/1..8, tr/1..2)")));
        return;
    }
    const Body body = parseBody(request.body);
    if (!body.error.isEmpty()) {
        responder.send(HttpResponse::message(400, body.error));
        return;
    }
    WriteCommand command;
    command.output = *output;
    command.on = body.on;
    command.pulseMs = body.pulseMs;
    // The callback may run after this method has returned, so it holds its own copy of the
    // responder. If the client has left by then, send() does nothing.
    const bool taken = m_submit(command, [responder](const WriteResult &result) {
        responder.send(HttpResponse::json(statusOf(result.outcome), resultJson(result)));
    });
    // A refused command is answered here, so the request does not stay open.
    if (!taken)
        responder.send(HttpResponse::message(503, QStringLiteral("too many writes waiting; try again")));
}

} // namespace bridge
