/*
 * Turns outside text, times and values into forms for windows, logs and JSON. Outside text takes
 * one of two routes: escaped() and jsonString() replace troublesome characters with codes chosen
 * through needsEscape(), while inLine() and inBox() pass through shown(), which draws controls as
 * pictures and isolates text that could reorder its surroundings. JsonObject stores members
 * already encoded as JSON and joins them only when compact() or indented() is called. isoTime()
 * relies on localTime(), whose zone state is shared between threads behind a mutex.
 */
#include "unittext.h"

#include "numberederror.h"

#include <QList>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace unittext {

namespace {

const char kHex[] = "0123456789ABCDEF";

bool isBidiControl(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Writes the highest digit first: U+202E with four digits shifts by 12, 8, 4 and 0 and gives 202E.
// Bits above the requested digits are dropped, so the caller picks a width that fits.
void appendHex(QString &out, char16_t c, int digits)
{
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += QLatin1Char(kHex[(c >> shift) & 0xf]);
}

constexpr char32_t kFirstStrongIsolate = 0x2068;
constexpr char32_t kPopDirectionalIsolate = 0x2069;

// The visible picture of a control, or 0 for a character that is no control.
char32_t pictureOf(char32_t c)
{
    if (c < 0x20)
        return 0x2400 + c;
    if (c == 0x7f)
        return 0x2421;
    // Has to precede the range test below, which includes 0x85 and would turn it into U+FFFD.
    if (c == 0x85 || c == 0x2028 || c == 0x2029)
        return 0x2424;
    if (c >= 0x80 && c <= 0x9f)
        return 0xfffd;
    return 0;
}

// Goes by the Unicode bidirectional class, so Hebrew and Arabic letters, Arabic digits and the
// formatting characters count, while Latin and Japanese text does not.
bool reorders(char32_t c)
{
    switch (QChar::direction(c)) {
    case QChar::DirR:
    case QChar::DirAL:
    case QChar::DirAN:
    case QChar::DirLRE:
    case QChar::DirLRO:
    case QChar::DirRLE:
    case QChar::DirRLO:
    case QChar::DirPDF:
    case QChar::DirLRI:
    case QChar::DirRLI:
    case QChar::DirFSI:
    case QChar::DirPDI:
        return true;
    default:
        return false;
    }
}

void append(QString &out, char32_t c)
{
    // A code point above U+FFFF takes two UTF-16 units: U+1F600 becomes D83D DE00.
    if (QChar::requiresSurrogates(c)) {
        out += QChar(QChar::highSurrogate(c));
        out += QChar(QChar::lowSurrogate(c));
    } else {
        out += QChar(char16_t(c));
    }
}

// One stretch of outside text with its controls as pictures (those listed in
// kept excepted), isolated when it could reorder what stands around it.
bool plain(QStringView text)
{
    // A true result skips the rest of shown(), so this test must catch everything pictureOf() or
    // reorders() would act on. A surrogate half says nothing about the direction of its whole
    // character, so it also sends the text down the long path.
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || ch.isSurrogate()
            || reorders(c))
            return false;
    }
    return true;
}

QString shown(QStringView text, std::u32string_view kept)
{
    // Most texts hold nothing to show otherwise.
    if (plain(text))
        return text.toString();
    // Whole code points are needed here, since direction belongs to the character and not to half
    // of a surrogate pair.
    const QList<uint> points = text.toUcs4();
    bool isolate = false;
    for (const uint c : points)
        isolate = isolate || reorders(c);
    // The scan above has to finish first, because the opening isolate goes before the text that
    // calls for it.
    QString out;
    out.reserve(text.size() + 2);
    if (isolate)
        append(out, kFirstStrongIsolate);
    // Counts the text's own isolates that are still unclosed. It can only rise when isolate is
    // true, because reorders() also reports the characters that open one.
    int open = 0;
    for (const uint c : points) {
        if (const char32_t picture = pictureOf(c); picture && kept.find(c) == std::u32string_view::npos) {
            append(out, picture);
            continue;
        }
        if (QChar::direction(c) == QChar::DirLRI || QChar::direction(c) == QChar::DirRLI
            || QChar::direction(c) == QChar::DirFSI) {
            ++open;
        } else if (c == kPopDirectionalIsolate) {
            // A pop with nothing of the text's own to close would close
            // the isolate around it.
            if (open == 0)
                continue;
            --open;
        }
        append(out, c);
    }
    if (isolate) {
        // Closes what the text left open, then the wrapper: a lone U+2067 before a letter comes
        // out as U+2068 U+2067, the letter, U+2069 U+2069. Embeddings and overrides need no count,
        // as closing the surrounding isolate ends them too.
        for (; open > 0; --open)
            append(out, kPopDirectionalIsolate);
        append(out, kPopDirectionalIsolate);
    }
    return out;
}

} // namespace

QString inLine(QStringView text)
{
    return shown(text, {});
}

QString inBox(QStringView text)
{
    // Each line on its own; the line ends themselves stay.
    QString out;
    out.reserve(text.size());
    qsizetype start = 0;
    // Runs one past the end so that a last line without a line end is also written. In "a\r\nb"
    // the pieces are "a", an empty one and "b", with both line-end characters copied between them.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u'\n' && text[i] != u'\r')
            continue;
        out += shown(text.sliced(start, i - start), U"\t");
        if (i < text.size())
            out += text[i];
        start = i + 1;
    }
    return out;
}

QString onOff(qint32 value)
{
    return value == 1 ? QStringLiteral("ON") : QStringLiteral("OFF");
}

QString connectionLine(const QString &info1, const QString &info2, const QString &info3)
{
    return QStringLiteral("CONNECT VELTRA   ") + info1 + QStringLiteral("  ") + info2 + QStringLiteral("  ") + info3;
}

QString errorLine(qint32 number, const QString &description)
{
    return QStringLiteral("エラー：'") + description + QStringLiteral("' (") + QString::number(number)
        + QLatin1Char(')');
}

QString errorLine(const NumberedError &error)
{
    return errorLine(error.number(), error.description());
}

namespace {

// Qt's local conversion has the C library look at the zone (a stat of
// /etc/localtime, three a call) every time; here the zone is read again when
// TZ changes and otherwise once a minute, which is when a changed system
// zone shows.
bool localTime(time_t at, tm *local)
{
    // The lock covers these statics and the conversion below, so no other caller here can reread
    // the zone halfway through.
    static std::mutex mutex;
    static std::optional<std::string> zoneTz; // TZ when the zone was read; none: unset
    static std::optional<std::chrono::steady_clock::time_point> zoneReadAt; // none: never read
    const std::lock_guard lock(mutex);
    const char *tz = std::getenv("TZ");
    // Keeps a copy of the text, since the environment's own string may change later, and tells an
    // unset TZ from an empty one.
    const std::optional<std::string> tzNow = tz ? std::optional<std::string>(tz) : std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    // localtime_r need not look at TZ by itself, hence the explicit tzset(). The steady clock
    // keeps the one-minute limit independent of changes to the system time.
    if (!zoneReadAt || zoneTz != tzNow || now - *zoneReadAt >= std::chrono::minutes(1)) {
        ::tzset();
        zoneTz = tzNow;
        zoneReadAt = now;
    }
    return ::localtime_r(&at, local) != nullptr;
}

} // namespace

QString isoTime(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    const qint64 ms = time.toMSecsSinceEpoch();
    // Rounds down before 1970 as well, so that the milliseconds stay within 0 to 999: -1 ms gives
    // second -1 and 999 ms, and -1000 ms gives second -1 and 0 ms.
    const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const int millis = int(ms - seconds * 1000);
    const time_t at = time_t(seconds);
    tm local{};
    if (!localTime(at, &local))
        return QString();
    // Seconds east of UTC. The sign is written separately and the digits come from the absolute
    // value: -12600 gives -03:30.
    const long offset = local.tm_gmtoff;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis,
                  offset < 0 ? '-' : '+', std::labs(offset) / 3600, std::labs(offset) / 60 % 60);
    return QString::fromLatin1(text);
}

bool needsEscape(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == u'\\' || isBidiControl(c);
}

QString escaped(QStringView text)
{
    QString out;
    out.reserve(text.size());
    // Working by UTF-16 unit is enough: no surrogate needs an escape, so pairs pass through whole.
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (!needsEscape(c)) {
            out += ch;
        } else if (c <= 0xff) {
            out += QLatin1String("\\x");
            appendHex(out, c, 2);
        } else {
            out += QLatin1String("\\u");
            appendHex(out, c, 4);
        }
    }
    return out;
}

QByteArray jsonString(QStringView text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c == u'"' || c == u'\\') {
            out += QLatin1Char('\\');
            out += ch;
        } else if (needsEscape(c)) {
            out += QLatin1String("\\u");
            appendHex(out, c, 4);
        } else {
            out += ch;
        }
    }
    out += QLatin1Char('"');
    return out.toUtf8();
}

JsonObject &JsonObject::add(QStringView key, const QString &text)
{
    return addJson(key, jsonString(text));
}

JsonObject &JsonObject::add(QStringView key, const char *latin1Text)
{
    return add(key, QString::fromLatin1(latin1Text));
}

JsonObject &JsonObject::add(QStringView key, qint64 number)
{
    return addJson(key, QByteArray::number(number));
}

JsonObject &JsonObject::add(QStringView key, double number)
{
    // JSON has no NaN or infinity.
    if (!std::isfinite(number))
        return addNull(key);
    // Seventeen significant digits let a reader recover the same double; the price is that 0.1 is
    // written as 0.10000000000000001.
    return addJson(key, QByteArray::number(number, 'g', 17));
}

JsonObject &JsonObject::addBool(QStringView key, bool value)
{
    return addJson(key, value ? QByteArrayLiteral("true") : QByteArrayLiteral("false"));
}

JsonObject &JsonObject::addNull(QStringView key)
{
    return addJson(key, QByteArrayLiteral("null"));
}

// Only the key is encoded here. The value goes in unchecked, so it must be complete, valid JSON,
// and a key added twice appears twice.
JsonObject &JsonObject::addJson(QStringView key, const QByteArray &json)
{
    m_members.append({jsonString(key), json});
    return *this;
}

JsonObject &JsonObject::append(const JsonObject &other)
{
    m_members.append(other.m_members);
    return *this;
}

QByteArray JsonObject::compact() const
{
    QByteArray out("{");
    for (qsizetype i = 0; i < m_members.size(); ++i) {
        if (i)
            out += ',';
        out += m_members[i].first + ':' + m_members[i].second;
    }
    return out + '}';
}

QByteArray JsonObject::indented() const
{
    if (m_members.isEmpty())
        return QByteArrayLiteral("{\n}\n");
    QByteArray out("{\n");
    for (qsizetype i = 0; i < m_members.size(); ++i) {
        // A nested value is copied as it stands and its own lines are not indented further.
        out += "    " + m_members[i].first + ": " + m_members[i].second;
        out += i + 1 < m_members.size() ? ",\n" : "\n";
    }
    return out + "}\n";
}

// The values are joined unchecked, so each must already be valid JSON; an empty list gives [].
QByteArray jsonArray(const QList<QByteArray> &values)
{
    QByteArray out("[");
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i)
            out += ',';
        out += values[i];
    }
    return out + ']';
}

} // namespace unittext
