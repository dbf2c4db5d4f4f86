/*
 * Turns single bytes into finished lines and, when editing, into the echo that keeps the terminal
 * in step. take() tests for a line end first, then for skipping, escape sequences and editing
 * keys, and what remains is added to m_line. The line, the history and a half-read sequence live
 * on between calls.
 */
#include "consoleinput.h"

#include "unitcommands.h"

namespace {

constexpr qsizetype kHistory = 100;
constexpr char kEscape = '\x1b';

bool endsSequence(char byte) { return byte >= 0x40 && byte <= 0x7e; }

} // namespace

ConsoleInput::ConsoleInput(bool editing) : m_editing(editing) {}

// The row is wiped first, so a shorter line leaves nothing of a longer one behind.
QByteArray ConsoleInput::redraw() const { return QByteArray("\r\x1b[K") + kPrompt + m_line; }

QByteArray ConsoleInput::replaceLine(const QByteArray &line)
{
    m_line = line;
    return redraw();
}

ConsoleInput::Step ConsoleInput::finish()
{
    Step step;
    if (m_editing)
        step.echo = "\n";
    // The overlong line was already reported by take(), so its end yields no line.
    if (m_skipping) {
        m_skipping = false;
        return step;
    }
    step.kind = Step::Kind::Line;
    step.line = m_line;
    if (m_editing && !m_line.trimmed().isEmpty() && (m_history.isEmpty() || m_history.last() != m_line)) {
        m_history << m_line;
        if (m_history.size() > kHistory)
            m_history.removeFirst();
    }
    m_recalled = m_history.size();
    m_line.clear();
    return step;
}

ConsoleInput::Step ConsoleInput::take(char byte)
{
    Step step;
    // Without editing a carriage return is kept: ab, CR, LF gives a line of three bytes.
    if (byte == '\n' || (m_editing && byte == '\r'))
        return finish();
    if (m_skipping)
        return step;
    if (m_editing) {
        // Cursor keys arrive as ESC [ A or ESC O A; anything else of the kind
        // is read to its end and ignored.
        if (!m_escape.isEmpty() || byte == kEscape) {
            m_escape.append(byte);
            if (m_escape.size() == 1 || (m_escape.size() == 2 && (byte == '[' || byte == 'O')))
                return step;
            // In ESC [ 3 ~ the 3 reads on and the ~ ends it. The limit of 16 bytes frees the input
            // from a sequence that never ends.
            if (m_escape.size() > 2 && !endsSequence(byte) && m_escape.size() < 16)
                return step;
            const char key = m_escape.size() == 3 ? byte : 0;
            m_escape.clear();
            if (key == 'A' && m_recalled > 0)
                step.echo = replaceLine(m_history[--m_recalled]);
            else if (key == 'B' && m_recalled < m_history.size())
                step.echo = replaceLine(++m_recalled < m_history.size() ? m_history[m_recalled] : QByteArray());
            return step;
        }
        switch (byte) {
        case '\x7f':
        case '\b':
            // One character back, however many bytes it took.
            while (!m_line.isEmpty() && (uchar(m_line.back()) & 0xc0) == 0x80)
                m_line.chop(1);
            m_line.chop(1);
            step.echo = redraw();
            return step;
        case '\x15':
            step.echo = replaceLine(QByteArray());
            return step;
        case '\x04':
            if (m_line.isEmpty()) {
                step.kind = Step::Kind::End;
                step.echo = "\n";
            }
            return step;
        default:
            if (uchar(byte) < 0x20)
                return step;
        }
    }
    // A line of exactly kMaxLineBytes is still accepted; the next byte tips it over.
    if (m_line.size() >= unitsim::kMaxLineBytes) {
        m_skipping = true;
        m_line.clear();
        step.kind = Step::Kind::TooLong;
        if (m_editing)
            step.echo = "\n";
        return step;
    }
    m_line.append(byte);
    if (m_editing)
        step.echo = QByteArray(1, byte);
    return step;
}
