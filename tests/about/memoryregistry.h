#pragma once

#include "numberederror.h"
#include "registry.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include <optional>

// A registry held in memory, below HKEY_LOCAL_MACHINE only, that keeps what
// its callers did: the keys they asked for and with which rights, the room
// they offered for a value, and which of the keys they opened are still open.
class MemoryRegistry : public about::Registry
{
public:
    void addKey(const QByteArray &key);
    void setValue(const QByteArray &key, const QByteArray &name, quint32 type,
                  const QByteArray &data);
    // Makes every query raise this error, as a failing platform call might.
    std::optional<NumberedError> queryError;

    qint32 openKey(about::HKey root, const QByteArray &subKey, quint32 options,
                   quint32 accessMask, about::HKey &result) override;
    qint32 queryValue(about::HKey key, const QByteArray &valueName, quint32 &type,
                      char *data, quint32 &size) override;
    qint32 closeKey(about::HKey key) override;

    QList<QByteArray> askedKeys;   // every key name asked for, opened or not
    QList<quint32> accessMasks;    // one per openKey call
    QList<quint32> openOptions;    // one per openKey call
    QList<quint32> offeredSizes;   // room offered by each query
    bool offeredZeroedBuffers = true;
    int opened = 0;
    int closed = 0;
    int badCloses = 0;             // closes of handles that were not open
    QSet<about::HKey> openHandles;

private:
    struct Value
    {
        quint32 type;
        QByteArray data;
    };
    QHash<QByteArray, QHash<QByteArray, Value>> m_keys;
    QHash<about::HKey, QByteArray> m_handleKeys;
    about::HKey m_nextHandle = 0x1000;
};
