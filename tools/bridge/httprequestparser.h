#pragma once

#include "httpmessage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The framing of a request, as pure functions over bytes: the same bytes give
// the same request or the same refusal, whatever arrived in which piece. It is
// strict where peers might frame a message differently (a proxy in front and
// this server must agree where each request ends), so anything that could be
// read two ways is refused and the connection closed.
namespace bridge {

// Where the head at the start of bytes ends. Lines end in CR LF only: a bare
// LF or CR is refused as soon as it is seen rather than waited past.
struct HeadScan {
    enum Outcome { Incomplete, Complete, Malformed };
    Outcome outcome = Incomplete;
    qsizetype length = 0;  // Complete: the head with its blank line
    qsizetype scanned = 0; // Incomplete: bytes known to hold no end; pass back as from
};
HeadScan scanRequestHead(QByteArrayView bytes, qsizetype from = 0);

struct ParsedHead {
    bool ok = false;
    // ok:
    HttpRequest request;      // with an empty body
    qint64 bodyLength = 0;    // from Content-Length, 0 to maxBodyBytes
    bool keepAlive = true;
    bool expectContinue = false;
    // not ok: the answer; the connection is closed after it.
    int status = 400;
    QString error;
};

// One whole head as scanRequestHead delimits it (its blank line included),
// held to the limits' body size.
ParsedHead parseRequestHead(QByteArrayView head, const HttpLimits &limits);

} // namespace bridge
