#pragma once

#include <QtGlobal>

// The facts every program offers the same way: the unit's ports, the
// time-out and the bounds of a pulse. Each help text and each default takes
// them from here, so that none can drift from the others.
namespace VELTRALib::defaults {

// The unit's Modbus/TCP port.
constexpr quint16 kUnitPort = 20000;
// Where the unit sends its event datagrams.
constexpr quint16 kEventPort = 20001;
// The bridge's HTTP API.
constexpr quint16 kBridgeHttpPort = 9740;
// Of connecting and of each answer; also what the component takes for a
// time-out of 0 or below, so that it never waits without bound.
constexpr int kTimeoutMs = 5000;
// A pulse of an output: bounded so that a typo cannot leave it on for long.
constexpr int kMinPulseMs = 50;
constexpr int kMaxPulseMs = 60000;

} // namespace VELTRALib::defaults
