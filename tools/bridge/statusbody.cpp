/*
 * Turns the bridge state into the status JSON and keeps the text between requests. build() writes
 * the object with a marker byte where the age and the pulses belong and cuts both layouts at the
 * markers; fill() joins the pieces with fresh values. The state is held by reference, so after a
 * change the kept text stays as it was until invalidate() is called.
 */
#include "statusbody.h"

#include "unitstatus.h"
#include "unittext.h"

namespace bridge {

namespace {

// Stand-ins for the parts written per request: control characters, which
// every JSON string of the body carries escaped, so they are found only
// where they were put.
constexpr char kAge = '\x01';
constexpr char kPulses = '\x02';

qint64 millisecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

} // namespace

QByteArray linkJson(const LinkInfo &link)
{
    unittext::JsonObject object;
    object.add(u"state", link.up ? "up" : "down")
        .add(u"error", qint64(link.error))
        .add(u"description", link.description);
    if (link.since.isValid())
        object.add(u"since", unittext::isoTime(link.since));
    else
        object.addNull(u"since");
    return object.compact();
}

void StatusBody::build() const
{
    ++m_builds;
    m_valid = true;
    unittext::JsonObject object;
    if (m_state.reading) {
        const Reading &reading = *m_state.reading;
        object = VELTRALib::channelsObject(reading.status);
        object.add(u"time", unittext::isoTime(reading.time))
            .addJson(u"age_ms", QByteArray(1, kAge))
            .add(u"identity", reading.status.identity)
            .addJson(u"pulses", QByteArray(1, kPulses));
    }
    object.addJson(u"link", linkJson(m_state.link));
    object.addBool(u"writable", m_state.writable);
    // With the markers at 10 and 21, head is the first 10 bytes, middle the 10 bytes from 11, and
    // tail starts at 22. This needs the age to stand before the pulses. Without a reading there
    // are no markers, and head takes the whole text.
    const auto split = [](const QByteArray &text, Form &form) {
        const qsizetype age = text.indexOf(kAge);
        const qsizetype pulses = text.indexOf(kPulses);
        if (age < 0 || pulses < 0) {
            form = Form{text, {}, {}};
            return;
        }
        form.head = text.left(age);
        form.middle = text.mid(age + 1, pulses - age - 1);
        form.tail = text.mid(pulses + 1);
    };
    split(m_state.reading ? object.indented() : object.compact() + '\n', m_indented);
    split(object.compact(), m_compact);
}

QByteArray StatusBody::fill(const Form &form, SteadyClock::time_point now) const
{
    if (!m_state.reading)
        return form.head;
    QByteArray pulses = "[]";
    if (!m_state.pulses.isEmpty()) {
        QList<QByteArray> list;
        // A pulse whose off time passed 300 ms ago shows 0, not -300; it can stay listed while the
        // switch-off is retried.
        for (const PendingPulse &pulse : m_state.pulses)
            list.append(unittext::JsonObject()
                            .add(u"output", pulse.output.name())
                            .add(u"off_in_ms", std::max<qint64>(0, millisecondsBetween(now, pulse.offAt)))
                            .compact());
        pulses = unittext::jsonArray(list);
    }
    QByteArray out;
    out.reserve(form.head.size() + form.middle.size() + form.tail.size() + pulses.size() + 12);
    out += form.head;
    // Both times come from the steady clock, so setting the wall clock does not change the age.
    out += QByteArray::number(millisecondsBetween(m_state.reading->taken, now));
    out += form.middle;
    out += pulses;
    out += form.tail;
    return out;
}

QByteArray StatusBody::indented(SteadyClock::time_point now) const
{
    // One build fills both layouts, and several changes between two requests cost a single build.
    if (!m_valid)
        build();
    return fill(m_indented, now);
}

QByteArray StatusBody::compact(SteadyClock::time_point now) const
{
    if (!m_valid)
        build();
    return fill(m_compact, now);
}

} // namespace bridge
