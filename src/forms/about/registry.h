#pragma once

#include <QByteArray>
#include <QtGlobal>

// The registry as the About box reads it: open a key, query one value into a
// caller's buffer, close the key. Names and text data are byte strings in the
// system's code page; each call answers kErrorSuccess or a system error code,
// so that the rules for the bytes stay with the caller and can be tested.
namespace about {

// An open key or one of the predefined roots.
using HKey = quintptr;

inline constexpr HKey kHKeyLocalMachine = 0x80000002;

inline constexpr qint32 kErrorSuccess = 0;
inline constexpr qint32 kErrorFileNotFound = 2;
inline constexpr qint32 kErrorInvalidHandle = 6;
inline constexpr qint32 kErrorMoreData = 234;

inline constexpr quint32 kRegSz = 1;
inline constexpr quint32 kRegDword = 4;

// Query, set, create sub-key, enumerate, notify, create link and read control.
inline constexpr quint32 kKeyAccessMask = 0x2003F;

class Registry
{
public:
    virtual ~Registry() = default;

    virtual qint32 openKey(HKey root, const QByteArray &subKey, quint32 options,
                           quint32 accessMask, HKey &result) = 0;
    // On entry size is the room in data; on success it is the number of bytes
    // written and type the value's type. Data longer than the room fails with
    // kErrorMoreData.
    virtual qint32 queryValue(HKey key, const QByteArray &valueName, quint32 &type,
                              char *data, quint32 &size) = 0;
    virtual qint32 closeKey(HKey key) = 0;
};

} // namespace about
