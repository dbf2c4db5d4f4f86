#pragma once

#include <QByteArray>
#include <QList>

// The simulator's console input, byte by byte: splits it into lines of at
// most kMaxLineBytes (a longer line is reported once and skipped up to its
// end). On a terminal it also edits the line (the terminal's own echo and
// line discipline are off): it echoes what is typed, deletes with Backspace,
// clears with Ctrl+U, recalls earlier lines with the Up and Down arrows, and
// ends the console with Ctrl+D on an empty line.
class ConsoleInput
{
public:
    static constexpr const char *kPrompt = "unitsim> ";

    explicit ConsoleInput(bool editing);

    struct Step {
        enum class Kind { None, Line, TooLong, End };
        Kind kind = Kind::None;
        QByteArray line; // Line: without its end
        QByteArray echo; // what to write to the terminal for this byte
    };
    Step take(char byte);

    // The prompt and the line being typed, from the start of a terminal
    // line: for after other output has been written over it.
    QByteArray redraw() const;
    bool editing() const { return m_editing; }

private:
    Step finish();
    QByteArray replaceLine(const QByteArray &line);

    bool m_editing;
    bool m_skipping = false;
    QByteArray m_line;
    QList<QByteArray> m_history;
    qsizetype m_recalled = 0; // m_history.size() when typing a new line
    QByteArray m_escape;      // an escape sequence being read
};
