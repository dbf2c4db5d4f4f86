/*
 * Imitates a registry with nested hash tables, from key name to value name to typed bytes. A test
 * fills the tables, hands the object to the code under test and then reads the counters and lists.
 * Opening gives out a handle, which querying and closing look up.
 */
#include "memoryregistry.h"

#include <algorithm>
#include <cstring>

void MemoryRegistry::addKey(const QByteArray &key)
{
    // Indexing creates the key without values; a key that exists keeps the ones it has.
    m_keys[key];
}

void MemoryRegistry::setValue(const QByteArray &key, const QByteArray &name, quint32 type,
                              const QByteArray &data)
{
    m_keys[key][name] = Value{type, data};
}

qint32 MemoryRegistry::openKey(about::HKey root, const QByteArray &subKey, quint32 options,
                               quint32 accessMask, about::HKey &result)
{
    // Logged before any check, so refused calls appear in the lists too.
    askedKeys.append(subKey);
    accessMasks.append(accessMask);
    openOptions.append(options);
    if (root != about::kHKeyLocalMachine)
        return about::kErrorInvalidHandle;
    if (!m_keys.contains(subKey))
        return about::kErrorFileNotFound;
    // Handles count up and are not reused, so a stale one cannot match a later key.
    result = m_nextHandle++;
    m_handleKeys.insert(result, subKey);
    openHandles.insert(result);
    ++opened;
    return about::kErrorSuccess;
}

qint32 MemoryRegistry::queryValue(about::HKey key, const QByteArray &valueName, quint32 &type,
                                  char *data, quint32 &size)
{
    offeredSizes.append(size);
    if (std::any_of(data, data + size, [](char c) { return c != 0; }))
        offeredZeroedBuffers = false;
    if (queryError)
        throw *queryError;
    if (!openHandles.contains(key))
        return about::kErrorInvalidHandle;
    const auto &values = m_keys[m_handleKeys.value(key)];
    const auto found = values.constFind(valueName);
    if (found == values.cend())
        return about::kErrorFileNotFound;
    const quint32 needed = static_cast<quint32>(found->data.size());
    // Reports the room needed and copies nothing: 1025 bytes against 1024 offered set size to 1025
    // and leaves type and data alone.
    if (needed > size) {
        size = needed;
        return about::kErrorMoreData;
    }
    if (needed > 0)
        std::memcpy(data, found->data.constData(), needed);
    size = needed;
    type = found->type;
    return about::kErrorSuccess;
}

qint32 MemoryRegistry::closeKey(about::HKey key)
{
    // False for a handle already closed or never given out, so a double close counts as a bad one.
    if (!openHandles.remove(key)) {
        ++badCloses;
        return about::kErrorInvalidHandle;
    }
    ++closed;
    return about::kErrorSuccess;
}
