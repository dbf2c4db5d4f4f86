#pragma once

#include "bridgetypes.h"
#include "httpmessage.h"

#include <QByteArray>
#include <QString>

namespace bridge {

class EventHub;
class Metrics;
class StatusBody;

// The bridge's HTTP API: GET /api/v1/status, GET /api/v1/events (the event
// stream), GET /api/v1/trend, PUT /api/v1/relay/N and /api/v1/tr/N, GET
// /metrics, GET /healthz, and the web console's page and files (GET /,
// /favicon.ico, ...). Reads answer from the main
// thread's state at once; a write is handed to the unit's worker and
// answered when it reports.
class HttpApi
{
public:
    // An empty token makes the API read-only.
    HttpApi(const BridgeState &state, const StatusBody &status, const Metrics &metrics, const QByteArray &token,
            SubmitWrite submit, const QString &version);

    void handle(const HttpRequest &request, const HttpResponder &responder) const;
    // A rotated token: from the next request on, only this one is taken.
    void setToken(const QByteArray &token) { m_token = token; }
    // Where GET /api/v1/events hands its streams.
    void setEventHub(EventHub *hub) { m_hub = hub; }

private:
    void put(const HttpRequest &request, const QByteArray &output, const HttpResponder &responder) const;

    const BridgeState &m_state;
    const StatusBody &m_status;
    const Metrics &m_metrics;
    QByteArray m_token;
    SubmitWrite m_submit;
    QString m_version;
    EventHub *m_hub = nullptr;
};

} // namespace bridge
