#pragma once

#include <QString>

namespace runtime {

// The family the group captions ask for, kept as the window was designed.
inline const QString kCaptionFontFamily = QStringLiteral("ＭＳ Ｐゴシック");

// Where the caption family is not installed, let Qt draw it with IPA P Gothic
// so that the Japanese captions keep proportional glyphs.
void installFontSubstitutions();

} // namespace runtime
