#include "modbusveltra.h"

#include "numberederror.h"

namespace VELTRALib {

struct ModbusVeltra::State {
};

namespace {
[[noreturn]] void unavailable() { throw NumberedError(-1, QStringLiteral("unavailable")); }
}

ModbusVeltra::ModbusVeltra() : d(std::make_unique<State>()) {}
ModbusVeltra::~ModbusVeltra() = default;
void ModbusVeltra::HostIP(const QString &) { unavailable(); }
void ModbusVeltra::RemotePort(qint32) { unavailable(); }
void ModbusVeltra::TimeOut(qint32) { unavailable(); }
QVariant ModbusVeltra::TimeOut() { unavailable(); }
void ModbusVeltra::Connect() { unavailable(); }
void ModbusVeltra::GetStatus() { unavailable(); }
QVariant ModbusVeltra::InfoText1() { unavailable(); }
QVariant ModbusVeltra::InfoText2() { unavailable(); }
QVariant ModbusVeltra::InfoText3() { unavailable(); }
QVariant ModbusVeltra::GetDi(qint32) { unavailable(); }
QVariant ModbusVeltra::GetDiCnt(qint32) { unavailable(); }
QVariant ModbusVeltra::GetDo(qint32) { unavailable(); }
QVariant ModbusVeltra::GetDo2(qint32) { unavailable(); }
void ModbusVeltra::SetDo(RelayRequests &) { unavailable(); }
void ModbusVeltra::SetDo2(TrRequests &) { unavailable(); }

} // namespace VELTRALib
