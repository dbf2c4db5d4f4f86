#pragma once

#include <QString>

namespace runtime {

// The family the group captions ask for, kept as the window was designed.
inline const QString kCaptionFontFamily = QStringLiteral("ＭＳ Ｐゴシック");

// Where the caption family is not installed, let Qt draw it with IPA P Gothic
// so that the Japanese captions keep proportional glyphs.
void installFontSubstitutions();

// The forms' default font: the same proportional family at 9 points, the
// size the window layouts were measured with, so that captions fit their
// designed room.
void installDefaultFont();

} // namespace runtime
