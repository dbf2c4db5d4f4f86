#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <utility>

class NumberedError;

// The texts of the unit and of its errors, written the same way by the
// window, veltra-cli, the watch, the trace and the bridge. (A datagram's text
// is the event receiver's: events::Datagram::text().)
namespace unittext {

// The ON test's two texts: "ON" for exactly 1, "OFF" for every other value.
QString onOff(qint32 value);

// "CONNECT VELTRA   " and the three info texts, two blanks between them.
QString connectionLine(const QString &info1, const QString &info2, const QString &info3);

// エラー：'D' (N): the description as it stands, the number in decimal.
QString errorLine(qint32 number, const QString &description);
QString errorLine(const NumberedError &error);

// ISO 8601 with milliseconds in local time and its offset from UTC,
// whatever zone the time is kept in: 2026-12-31T09:41:39.123+09:00; an
// invalid time is empty.
QString isoTime(const QDateTime &time);

// Text from outside (the unit, the network, the system) made safe for a
// terminal, a log line or a spreadsheet cell. One rule everywhere:
//   - C0 controls U+0000-U+001F, DEL U+007F and C1 controls U+0080-U+009F
//     become \xNN (two upper-case hex digits): \x1B, \x0A, \x9B;
//   - the bidirectional embeddings, overrides and isolates U+202A-U+202E
//     and U+2066-U+2069 become \uNNNN: \u202E;
//   - the backslash itself becomes \x5C, so that every backslash in the
//     result starts an escape;
// every other character stays as it is. The result is one line.
QString escaped(QStringView text);
bool needsEscape(char16_t c);

// Text from outside shown in a window, where it stands beside the window's
// own text and is read out by assistive technology as it is drawn.
//   - In a one-line label (inLine): every control (C0, DEL, C1, the line and
//     paragraph separators) is shown as a visible picture: U+0000-U+001F as
//     U+2400-U+241F (NUL, line feed...), DEL as U+2421, NEL, U+2028 and U+2029
//     as U+2424 (newline), the other C1 controls as U+FFFD.
//   - In a multi-line box (inBox): the same, but tab, line feed and carriage
//     return stay, and each line is judged on its own.
//   - A text (a line, in a box) that holds right-to-left letters, Arabic
//     digits or bidirectional embeddings, overrides or isolates is wrapped in
//     U+2068 (first-strong isolate) and U+2069 (pop directional isolate), its
//     own isolates balanced inside, so that nothing in it reorders the text
//     around it. Every other text is left as it is: plain printable text,
//     Japanese included, comes out unchanged.
QString inLine(QStringView text);
QString inBox(QStringView text);

// A JSON string literal with its quotes: " and \ escaped, every character
// that escaped() would escape written as \uXXXX, so that the document stays
// valid and nothing reaches a terminal raw.
QByteArray jsonString(QStringView text);

// A JSON object whose members keep the order they were added in (QJsonObject
// sorts its keys).
class JsonObject
{
public:
    JsonObject &add(QStringView key, const QString &text);
    JsonObject &add(QStringView key, const char *latin1Text);
    JsonObject &add(QStringView key, qint64 number);
    JsonObject &add(QStringView key, int number) { return add(key, qint64(number)); }
    JsonObject &add(QStringView key, double number);
    JsonObject &addBool(QStringView key, bool value);
    JsonObject &addNull(QStringView key);
    // A value already written as JSON: a nested object or an array.
    JsonObject &addJson(QStringView key, const QByteArray &json);
    // Appends another object's members after this one's.
    JsonObject &append(const JsonObject &other);

    bool isEmpty() const { return m_members.isEmpty(); }

    // {"a":1,"b":"x"}, without a line end.
    QByteArray compact() const;
    // One member a line, indented by four blanks, with a final line end.
    QByteArray indented() const;

private:
    QList<std::pair<QByteArray, QByteArray>> m_members;
};

// A JSON array of values already written as JSON.
QByteArray jsonArray(const QList<QByteArray> &values);

} // namespace unittext
