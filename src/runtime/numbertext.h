#pragma once

#include <QString>
#include <QtGlobal>

// Numbers typed by the operator and numbers shown to the operator.
//
// Grammar of a number text (one reader serves the numeric test and every
// conversion, so a text that passes the test is always readable):
//
//     text    := blanks? sign? mantissa blanks?
//     sign    := "+" | "-"
//     mantissa:= digits ("." digits?)? | "." digits
//     digits  := one or more of 0-9 (ASCII)
//     blanks  := white space as QChar::isSpace() defines it
//
// Nothing else reads as a number: no exponent ("1e3"), no hexadecimal, no
// grouping or currency signs, no locale decimal comma. The digits are read
// exactly, without binary floating point, and rounded to the nearest integer
// with an exact half going to the even neighbour (2.5 -> 2, 3.5 -> 4,
// -2.5 -> -2).
namespace runtime {

enum class NumberStatus { Ok, NotNumeric, Overflow };

struct NumberReading {
    NumberStatus status = NumberStatus::NotNumeric;
    qint64 value = 0; // the rounded value when status is Ok
};

// Reads and rounds; magnitudes beyond 64 bits are Overflow.
NumberReading readRoundedNumber(const QString &text);

// The numeric test: does the text as a whole read as a number?
bool isNumeric(const QString &text);

// Conversions; throw type mismatch (13) for a text that is not a number and
// overflow (6) when the rounded value does not fit.
qint16 toInt16(const QString &text);
qint32 toInt32(const QString &text);

// Plain decimal text: a minus sign when negative, then the digits.
QString decimalText(qint64 value);

} // namespace runtime
