#pragma once

#include <QString>
#include <QTextOption>

// How a multi-line text box wraps a text it is given. Wrapping at word
// boundaries measures a word again for every line it does not fit, so a long
// stretch without a break opportunity (a 64 KiB datagram of letters) costs
// time that grows with the square of its length; such a text wraps anywhere
// instead, which looks the same for a word wider than the box. Every other
// text wraps as the box always did.
namespace runtime {

// Stretches up to this length wrap at word boundaries.
constexpr qsizetype kLongestWrappedWord = 1000;

QTextOption::WrapMode wrapModeFor(const QString &text);

} // namespace runtime
