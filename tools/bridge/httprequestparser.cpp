/*
 * Finds where a request head ends and turns its bytes into either a request or a refusal with an
 * HTTP status. scanRequestHead works incrementally: the count it reports as scanned comes back as
 * from once more bytes have arrived. A complete head then goes to parseRequestHead, which consumes
 * it line by line with the small validators and copies what it keeps. Parsing works on views, so
 * the caller's bytes must stay in place until it returns.
 */
#include "httprequestparser.h"

#include <limits>

namespace bridge {

namespace {

// More fields than this are not a client of this API.
constexpr int kMaxFields = 100;

bool isTokenChar(char c)
{
    // The view ends before the literal's terminating NUL, so a NUL byte is not a token character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

// Visible ASCII: the request target has no blanks, controls or bytes above 127.
bool isTargetChar(char c) { return c > 0x20 && c < 0x7f; }

// A field value may hold tab, visible ASCII, space and bytes above 127; no
// other control character (NUL, CR, LF, ESC, DEL) at all.
bool isValueChar(char c)
{
    // Where char is signed, bytes above 127 are negative and would fail the 0x20 comparison
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
}

QByteArrayView trimBlanks(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// 1*DIGIT that fits in a qint64; -1 otherwise (empty, signed, blanks inside,
// a list, too large).
qint64 decimal(QByteArrayView text)
{
    if (text.isEmpty())
        return -1;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        // Tested before multiplying, since signed overflow is undefined. After 922337203685477580
        // a further 7 just reaches the maximum, while an 8 lowers the bound to 922337203685477579
        // and is refused.
        if (value > (std::numeric_limits<qint64>::max() - (c - '0')) / 10)
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Whether the comma-separated list holds the token, case-insensitively.
bool listHas(QByteArrayView list, QByteArrayView token)
{
    while (!list.isEmpty()) {
        const qsizetype comma = list.indexOf(',');
        const QByteArrayView item = trimBlanks(comma < 0 ? list : list.first(comma));
        // Whole items are compared, so "close" is not found inside "closed".
        if (item.compare(token, Qt::CaseInsensitive) == 0)
            return true;
        list = comma < 0 ? QByteArrayView() : list.sliced(comma + 1);
    }
    return false;
}

ParsedHead refused(int status, const QString &error)
{
    ParsedHead parsed;
    parsed.status = status;
    parsed.error = error;
    return parsed;
}

} // namespace

HeadScan scanRequestHead(QByteArrayView bytes, qsizetype from)
{
    HeadScan scan;
    // Resume one byte early, so that a CR at the old end is seen with its LF.
    for (qsizetype i = std::max<qsizetype>(from - 1, 0); i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n' && (i == 0 || bytes[i - 1] != '\r')) {
            scan.outcome = HeadScan::Malformed;
            return scan;
        }
        // A CR that is the last byte so far is left undecided; the next call looks at it again
        // together with its successor.
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] != '\n') {
            scan.outcome = HeadScan::Malformed;
            return scan;
        }
        // The bare-LF test above has already shown that bytes[i - 1] is a CR, so this LF closes an
        // empty line. The shortest match is CR LF CR LF, with i at 3 and length 4.
        if (c == '\n' && i >= 3 && bytes[i - 2] == '\n') {
            scan.outcome = HeadScan::Complete;
            scan.length = i + 1;
            return scan;
        }
    }
    scan.scanned = bytes.size();
    return scan;
}

ParsedHead parseRequestHead(QByteArrayView head, const HttpLimits &limits)
{
    if (!head.endsWith("\r\n\r\n"))
        return refused(400, QStringLiteral("the request head does not end with a blank line"));
    if (head.size() > limits.maxHeadBytes)
        return refused(431, QStringLiteral("the request head exceeds %1 bytes").arg(limits.maxHeadBytes));
    head.chop(2); // every line now ends in CR LF

    ParsedHead parsed;
    HttpRequest &request = parsed.request;
    // Always found: the chop left a CR LF at the end, and the loop below keeps head either empty
    // or ending in one, so first() never gets -1.
    qsizetype lineEnd = head.indexOf("\r\n");
    const QByteArrayView requestLine = head.first(lineEnd);
    head = head.sliced(lineEnd + 2);

    const qsizetype firstSpace = requestLine.indexOf(' ');
    const qsizetype lastSpace = requestLine.lastIndexOf(' ');
    // Splitting at the first and last space leaves any extra space inside the target, where
    // isTargetChar refuses it. "GET /a?x=1 HTTP/1.1" has them at 3 and 10, so the target is the
    // six bytes from 4. A lone space or an empty target fails here.
    if (firstSpace <= 0 || lastSpace <= firstSpace + 1)
        return refused(400, QStringLiteral("malformed request line"));
    const QByteArrayView method = requestLine.first(firstSpace);
    const QByteArrayView target = requestLine.sliced(firstSpace + 1, lastSpace - firstSpace - 1);
    const QByteArrayView version = requestLine.sliced(lastSpace + 1);
    if (!isToken(method) || !target.startsWith('/'))
        return refused(400, QStringLiteral("malformed request line"));
    for (const char c : target)
        if (!isTargetChar(c))
            return refused(400, QStringLiteral("malformed request line"));
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        // A well-formed but unsupported version such as HTTP/2.0 gets 505; anything else, such as
        // HTTP/2, gets 400. The size test comes first and keeps the indexing in range.
        const bool http = version.size() == 8 && version.startsWith("HTTP/") && version[6] == '.'
            && version[5] >= '0' && version[5] <= '9' && version[7] >= '0' && version[7] <= '9';
        return refused(http ? 505 : 400, QStringLiteral("HTTP/1.1 or HTTP/1.0 only"));
    }
    request.method = method.toByteArray();
    request.http11 = version == "HTTP/1.1";
    const qsizetype question = target.indexOf('?');
    request.path = (question < 0 ? target : target.first(question)).toByteArray();
    request.query = question < 0 ? QByteArray() : target.sliced(question + 1).toByteArray();

    // -1 means no Content-Length seen yet, which must stay distinct from an explicit 0 when a
    // second field is compared.
    qint64 contentLength = -1;
    int hosts = 0;
    QByteArrayView connection;
    QByteArrayView expect;
    bool hasExpect = false;
    while (!head.isEmpty()) {
        lineEnd = head.indexOf("\r\n");
        const QByteArrayView line = head.first(lineEnd);
        head = head.sliced(lineEnd + 2);
        if (line.startsWith(' ') || line.startsWith('\t'))
            return refused(400, QStringLiteral("folded header lines are not taken"));
        const qsizetype colon = line.indexOf(':');
        // No blank between the name and its colon: a name must be a token.
        if (colon <= 0 || !isToken(line.first(colon)))
            return refused(400, QStringLiteral("malformed header line"));
        if (request.headers.size() >= kMaxFields)
            return refused(431, QStringLiteral("more than %1 header fields").arg(kMaxFields));
        const QByteArrayView value = trimBlanks(line.sliced(colon + 1));
        for (const char c : value)
            if (!isValueChar(c))
                return refused(400, QStringLiteral("a control character in a header value"));
        const QByteArray name = line.first(colon).toByteArray().toLower();
        if (name == "transfer-encoding")
            return refused(501, QStringLiteral("only requests with Content-Length are taken"));
        if (name == "content-length") {
            const qint64 length = decimal(value);
            if (length < 0)
                return refused(400, QStringLiteral("malformed Content-Length"));
            // A repeated field with the same number passes; 5 followed by 6 would leave the end of
            // the body ambiguous.
            if (contentLength >= 0 && contentLength != length)
                return refused(400, QStringLiteral("conflicting Content-Length"));
            contentLength = length;
        } else if (name == "host") {
            ++hosts;
        } else if (name == "connection") {
            connection = value;
        } else if (name == "expect") {
            expect = value;
            hasExpect = true;
        }
        request.headers.append({name, value.toByteArray()});
    }
    if (hosts > 1)
        return refused(400, QStringLiteral("more than one Host header"));
    // A Host field that is present but blank is refused like a missing one; HTTP/1.0 may omit it.
    if (request.http11 && request.header("host").isEmpty())
        return refused(400, QStringLiteral("HTTP/1.1 needs a Host header"));
    if (contentLength > limits.maxBodyBytes)
        return refused(413, QStringLiteral("the body exceeds %1 bytes").arg(limits.maxBodyBytes));
    // An HTTP/1.0 client cannot expect a 100; its field is ignored.
    if (hasExpect && request.http11) {
        if (expect.compare("100-continue", Qt::CaseInsensitive) != 0)
            return refused(417, QStringLiteral("only Expect: 100-continue is taken"));
        // With Content-Length 0 or none there is no body to wait for, so this stays false.
        parsed.expectContinue = contentLength > 0;
    }
    parsed.bodyLength = std::max<qint64>(contentLength, 0);
    // The defaults differ: 1.1 stays open unless told close, 1.0 closes unless told keep-alive.
    parsed.keepAlive = request.http11 ? !listHas(connection, "close") : listHas(connection, "keep-alive");
    parsed.ok = true;
    return parsed;
}

} // namespace bridge
