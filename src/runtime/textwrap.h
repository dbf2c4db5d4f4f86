#pragma once

#include <QString>

class QPlainTextEdit;

// A text given to a multi-line text box, shown as fast for 64 KiB as the box
// shows a line. Two costs grow with a text's length: wrapping at word
// boundaries measures a word again for every line it does not fit, so a long
// stretch without a break opportunity (a datagram of letters only) costs time
// that grows with the square of its length; and shaping every glyph through
// the font's layout rules. A text longer than kLongText wraps anywhere where
// it has such a stretch (which looks the same for a word wider than the box)
// and skips shaping that its script does not need. Every shorter text is
// shown as the box always showed it.
namespace runtime {

constexpr qsizetype kLongText = 1000;

void setPlainText(QPlainTextEdit *box, const QString &text);

} // namespace runtime
