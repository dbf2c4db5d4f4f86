#pragma once

#include "numberederror.h"

// The forms runtime's own errors, with the numbers and texts its platform gives.
namespace runtime {

constexpr qint32 kOverflow = 6;
constexpr qint32 kTypeMismatch = 13;
constexpr qint32 kInvalidPropertyValue = 380;

NumberedError overflowError();
NumberedError typeMismatchError();
NumberedError invalidPropertyValueError();

} // namespace runtime
