#pragma once

#include "numberederror.h"

#include <QString>

// The errors of the forms runtime and its platform pieces, with the numbers
// and texts that platform gives them: conversions and properties, the UDP
// socket control, the program launcher, and the one number for a failure
// that came without a number of its own. docs/ERRORS.md lists them all.
namespace runtime {

// Forms runtime.
constexpr qint32 kInvalidProcedureCall = 5;
constexpr qint32 kOverflow = 6;
constexpr qint32 kTypeMismatch = 13;
constexpr qint32 kInternalError = 51;
constexpr qint32 kFileNotFound = 53;
constexpr qint32 kInvalidPropertyValue = 380;

// The UDP socket control.
constexpr qint32 kAccessDenied = 10013;
constexpr qint32 kAddressInUse = 10048;
constexpr qint32 kSocketFailure = 10050;
constexpr qint32 kInvalidState = 40020;

NumberedError invalidProcedureCallError();
NumberedError overflowError();
NumberedError typeMismatchError();
// A failure that reached a handler without a number (std::exception): the
// library's own text is the description.
NumberedError internalError(const QString &what);
NumberedError fileNotFoundError();
NumberedError invalidPropertyValueError();

// The system's own message follows the description in parentheses.
NumberedError accessDeniedError(const QString &system);
NumberedError addressInUseError(const QString &system);
NumberedError socketFailureError(const QString &system);
NumberedError invalidStateError();

} // namespace runtime
