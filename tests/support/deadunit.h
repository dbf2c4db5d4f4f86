#pragma once

#include "fullbacklog.h"
#include "unitsimulator.h"

#include <QString>

#include <optional>

// The three ways a unit is dead to its client, made on a running simulator
// and undone: it refuses connections (stopped), it drops connection attempts
// (stopped, its port a listener with a full backlog: an unplugged cable), or
// it accepts and never answers (silent).
namespace testsupport {

class DeadUnit
{
public:
    enum class Kind { Refusing, Dropping, Silent };

    static Kind kindOf(const QString &name)
    {
        return name == QLatin1String("silent") ? Kind::Silent
            : name == QLatin1String("dropping") ? Kind::Dropping
                                                : Kind::Refusing;
    }

    DeadUnit(UnitSimulator &sim, Kind kind) : m_sim(sim), m_kind(kind)
    {
        if (kind == Kind::Silent) {
            sim.setSilent(true);
            return;
        }
        sim.stop();
        if (kind == Kind::Dropping)
            m_unplugged.emplace(sim.port());
    }
    ~DeadUnit() { revive(); }

    // The unit back on its port; false when it could not listen again.
    bool revive()
    {
        if (m_revived)
            return true;
        m_revived = true;
        if (m_kind == Kind::Silent) {
            m_sim.setSilent(false);
            return true;
        }
        m_unplugged.reset();
        return m_sim.start();
    }

private:
    UnitSimulator &m_sim;
    Kind m_kind;
    std::optional<FullBacklog> m_unplugged;
    bool m_revived = false;
};

} // namespace testsupport
