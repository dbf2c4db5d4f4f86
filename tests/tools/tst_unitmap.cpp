// The simulator's pure parts on bytes, without a socket: the unit map's
// answer to each request, and the frames the faults shape around it.

#include "faultshaping.h"
#include "guardedtest.h"
#include "unitmap.h"

#include <QTest>

#include <functional>

using namespace unitsim;

namespace {

// fromHex skips characters that are not hex digits, so a typing slip shortens the bytes instead of
// failing. Where a row gives two adjacent literals, the compiler joins them first; the split just
// sets header and PDU apart for the reader.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// DI1 on, counter 2 at 70000 (registers 2 and 3: 0x0001 0x1170), relay 3 on.
UnitMap sampleUnit()
{
    // The arrays count from 0 and the labels from 1, so inputs[0] is DI1 and coils[2] is relay 3.
    // 70000 does not fit in 16 bits (1 * 65536 + 4464), so both registers of counter 2 are
    // non-zero and a swap of the two would show.
    UnitMap unit;
    unit.inputs[0] = 1;
    unit.counters[1] = 70000;
    unit.coils[2] = 1;
    unit.vendor = QStringLiteral("VELTRA");
    unit.product = QStringLiteral("VX-1610");
    unit.revision = QStringLiteral("1.00");
    return unit;
}

// The unit is taken by reference because a write request changes it; tests look at the same object
// afterwards. The PDU goes in without the Modbus/TCP header.
Answer ask(UnitMap &unit, const QByteArray &pdu, const AnswerRules &rules = {})
{
    return unit.answer(reinterpret_cast<const uint8_t *>(pdu.constData()), int(pdu.size()), rules);
}

using Rules = std::function<void(AnswerRules &)>;
using Fault = std::function<void(Faults &)>;

} // namespace

// Qt Test keeps column values in its meta-type system, so both function types must be declared to
// it, and at global scope, after the namespace closes. With functions as values, a row sets just
// the field it is about and leaves the rest at its default.
Q_DECLARE_METATYPE(Rules)
Q_DECLARE_METATYPE(Fault)

class TestUnitMap : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its table by name: the one ending in _data fills the rows, then
    // the other runs once for each row. Renaming one without the other breaks the pair.
    void answersEachRequest_data();
    void answersEachRequest();
    void writesChangeTheState_data();
    void writesChangeTheState();
    void powerCycleKeepsTheInputs();
    void framesAsTheFaultsShapeThem_data();
    void framesAsTheFaultsShapeThem();
};

void TestUnitMap::answersEachRequest_data()
{
    // request and answer: PDUs in hex; values: what the log says of a good
    // answer (empty for an exception).
    QTest::addColumn<Rules>("rules");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("values");
    // The variable is typed Rules, not auto, because a cell must have exactly its column's type; a
    // bare lambda has a type of its own. The rows with rules wrap their lambdas for the same
    // reason.
    const Rules none = [](AnswerRules &) {};
    // Each function.
    QTest::newRow("FC01 ten coils") << none << hex("010000000a") << hex("01020400") << "0010000000";
    // Coils 8 and 9 are the TR outputs, after the eight relays. The first coil asked for goes to
    // bit 0 of the answer whatever its address, so here coil 8 is bit 0.
    QTest::newRow("FC01 the TR outputs") << none << hex("0100080002") << hex("010100") << "00";
    QTest::newRow("FC02 sixteen inputs") << none << hex("0200000010") << hex("02020100") << "1000000000000000";
    QTest::newRow("FC02 input 16 alone") << none << hex("02000f0001") << hex("020100") << "0";
    // Registers 2 and 3 hold 0x0001 and 0x1170. The log text gives each register as its own
    // decimal, 1 and 4464, and does not join them to 70000.
    QTest::newRow("FC04 counter 2") << none << hex("0400020002") << hex("040400011170") << "1 4464";
    QTest::newRow("FC04 the last register") << none << hex("04001f0001") << hex("04020000") << "0";
    // The answer to FC05 repeats the request. "holds" gives the state found after the write, which
    // is how a refused relay can be told from one that obeyed.
    QTest::newRow("FC05 on") << none << hex("050000ff00") << hex("050000ff00") << "ok, holds 1";
    QTest::newRow("FC05 off") << none << hex("0500020000") << hex("0500020000") << "ok, holds 0";
    // Data byte 0x03 sets coils 0 and 1. The answer repeats start and count alone, and "holds 11"
    // covers the two coils written, not relay 3, which was on before.
    QTest::newRow("FC15 writes") << none << hex("0f000000020103") << hex("0f00000002") << "ok, holds 11";
    // After the object count 03, each object is its number, its length and its text: 00 06 VELTRA,
    // 01 07 VX-1610, 02 04 1.00.
    QTest::newRow("FC43 basic objects") << none << hex("2b0e0100")
                                        << hex("2b0e0101000003000656454c545241010756582d313631300204312e3030")
                                        << "\"VELTRA VX-1610 1.00\"";
    QTest::newRow("FC43 from object 1") << none << hex("2b0e0101")
                                        << hex("2b0e010100000201075658" "2d313631300204312e3030")
                                        << "\"VX-1610 1.00\"";
    QTest::newRow("FC43 one object") << none << hex("2b0e0402") << hex("2b0e04010000010204312e3030") << "\"1.00\"";
    // Bad counts and addresses: the count is checked first.
    QTest::newRow("FC02 count 0") << none << hex("0200000000") << hex("8203") << "";
    // 0x07d1 is 2001. The request also runs past the ten coils, so exception 3 rather than 2 shows
    // which check comes first.
    QTest::newRow("FC01 count 2001") << none << hex("01000007d1") << hex("8103") << "";
    QTest::newRow("FC02 past the inputs") << none << hex("02000a000a") << hex("8202") << "";
    QTest::newRow("FC01 past the coils") << none << hex("0100090002") << hex("8102") << "";
    QTest::newRow("FC04 count 126") << none << hex("040000007e") << hex("8403") << "";
    // Sixteen counters of two registers each make 32, numbered 0 to 31. Starting at 31 with a
    // count of 2 needs register 32, which does not exist.
    QTest::newRow("FC04 past the registers") << none << hex("04001f0002") << hex("8402") << "";
    QTest::newRow("FC03: no holding registers") << none << hex("0300000001") << hex("8302") << "";
    QTest::newRow("FC05 neither on nor off") << none << hex("0500001234") << hex("8503") << "";
    QTest::newRow("FC05 past the coils") << none << hex("05000aff00") << hex("8502") << "";
    QTest::newRow("FC06") << none << hex("0600000001") << hex("8602") << "";
    QTest::newRow("FC15 with a wrong byte count") << none << hex("0f0000000a01ff") << hex("8f03") << "";
    QTest::newRow("FC15 past the coils") << none << hex("0f0009000201ff") << hex("8f02") << "";
    QTest::newRow("FC16") << none << hex("1000000001020005") << hex("9002") << "";
    // One register needs two data bytes but four are announced. The malformed request gets
    // exception 3 before the refusal with 2 that a well-formed FC16 gets.
    QTest::newRow("FC16 with a wrong byte count") << none << hex("1000000001040005") << hex("9003") << "";
    QTest::newRow("FC43 code 5") << none << hex("2b0e0500") << hex("ab02") << "";
    QTest::newRow("FC43 object 3 alone") << none << hex("2b0e0403") << hex("ab02") << "";
    QTest::newRow("FC43 other MEI type") << none << hex("2b0d0100") << hex("ab01") << "";
    // Short requests.
    QTest::newRow("FC04 short") << none << hex("0400") << hex("8403") << "";
    QTest::newRow("FC05 short") << none << hex("050000ff") << hex("8503") << "";
    QTest::newRow("FC06 short") << none << hex("06") << hex("8603") << "";
    QTest::newRow("FC15 without its data") << none << hex("0f0000000201") << hex("8f03") << "";
    QTest::newRow("FC43 short") << none << hex("2b0e") << hex("ab03") << "";
    // Unknown functions.
    QTest::newRow("function 07") << none << hex("07") << hex("8701") << "";
    QTest::newRow("function 22") << none << hex("16000000ff0000") << hex("9601") << "";
    // An exception answer is the function code with its top bit set. 0x80 and 0xFF have that bit
    // already, so their codes come back unchanged.
    QTest::newRow("function 0x80") << none << hex("80") << hex("8001") << "";
    QTest::newRow("function 0xFF") << none << hex("ff0001") << hex("ff01") << "";
    // Exceptions the faults ask for.
    QTest::newRow("except 4 4") << Rules([](AnswerRules &r) { r.exceptions[4] = 4; }) << hex("0400000002")
                                << hex("8404") << "";
    // Code 0 is a code to send, not a sign for "no exception": the answer is 87 00 where function
    // 07 would otherwise get 87 01.
    QTest::newRow("except 7 0, before the unknown function")
        << Rules([](AnswerRules &r) { r.exceptions[7] = 0; }) << hex("07") << hex("8700") << "";
    QTest::newRow("identity off") << Rules([](AnswerRules &r) { r.identity = false; }) << hex("2b0e0100")
                                  << hex("ab01") << "";
    // The refusal is silent: the client sees the normal echo, and just "holds 0" tells that the
    // relay stayed off.
    QTest::newRow("refusing relay 1 answers the write")
        << Rules([](AnswerRules &r) { r.refuses[0] = true; }) << hex("050000ff00") << hex("050000ff00")
        << "ok, holds 0";
}

// Rules and unit are built anew for each row, so a write in one row cannot reach the next. The
// PDUs are compared as hex text so that a failure prints readable bytes.
void TestUnitMap::answersEachRequest()
{
    QFETCH(Rules, rules);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(QString, values);
    AnswerRules set;
    rules(set);
    UnitMap unit = sampleUnit();
    const Answer got = ask(unit, request, set);
    QCOMPARE(got.pdu.toHex(), answer.toHex());
    QCOMPARE(got.values, values);
}

void TestUnitMap::writesChangeTheState_data()
{
    // coils: the ten outputs after the write, as the log writes them.
    QTest::addColumn<bool>("refuseRelay2");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("coils");
    // Each row starts from sampleUnit with relay 3 on, "0010000000". Coil address 1 is relay 2,
    // the second digit from the left.
    QTest::newRow("FC05 on") << false << hex("050001ff00") << "0110000000";
    QTest::newRow("FC05 off") << false << hex("0500020000") << "0000000000";
    QTest::newRow("FC05 TR 2 on") << false << hex("050009ff00") << "0010000001";
    // Ten coils take two data bytes: ff fills coils 0 to 7, and the low two bits of 03 fill coils
    // 8 and 9.
    QTest::newRow("FC15 all ten") << false << hex("0f0000000a02ff03") << "1111111111";
    // A refusing relay is left out of the block write while the other nine coils in the same
    // request are still set.
    QTest::newRow("FC15, relay 2 refusing") << true << hex("0f0000000a02ff03") << "1011111111";
    QTest::newRow("FC05 refused") << true << hex("050001ff00") << "0010000000";
    // ff01 is neither on (ff00) nor off (0000), so the request must be rejected before the coil is
    // touched.
    QTest::newRow("a bad write changes nothing") << false << hex("050001ff01") << "0010000000";
}

// The answer is dropped on purpose; the coils are read straight from the unit, so a wrong answer
// text cannot hide a wrong state.
void TestUnitMap::writesChangeTheState()
{
    QFETCH(bool, refuseRelay2);
    QFETCH(QByteArray, request);
    QFETCH(QString, coils);
    AnswerRules rules;
    rules.refuses[1] = refuseRelay2;
    UnitMap unit = sampleUnit();
    ask(unit, request, rules);
    QCOMPARE(bitText(unit.coils.data(), 0, kCoils), coils);
}

// Counters and coils return to 0. DI1 stays on because an input follows what is wired to it, not
// the unit's own memory.
void TestUnitMap::powerCycleKeepsTheInputs()
{
    UnitMap unit = sampleUnit();
    unit.powerCycle();
    QCOMPARE(unit.inputs[0], uint8_t(1));
    QCOMPARE(ask(unit, hex("0400020002")).pdu.toHex(), hex("040400000000").toHex());
    QCOMPARE(ask(unit, hex("010000000a")).pdu.toHex(), hex("01020000").toHex());
}

void TestUnitMap::framesAsTheFaultsShapeThem_data()
{
    // The answer to transaction 5 (unit 1) with PDU 02 02 01 00; the
    // connection's previous transaction was 4.
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("copies");
    QTest::addColumn<int>("gap");
    // The header is transaction 0005, protocol 0000, length 0005 and unit 01. The length counts
    // the unit byte and the four PDU bytes.
    QTest::newRow("none") << Fault([](Faults &) {}) << hex("00050000000501" "02020100") << 1 << 0;
    QTest::newRow("wrong unit") << Fault([](Faults &f) { f.wrongUnit = true; })
                                << hex("00050000000507" "02020100") << 1 << 0;
    QTest::newRow("bad protocol") << Fault([](Faults &f) { f.badProtocol = true; })
                                  << hex("00050007000501" "02020100") << 1 << 0;
    QTest::newRow("stale transaction id") << Fault([](Faults &f) { f.staleTransaction = true; })
                                          << hex("00040000000501" "02020100") << 1 << 0;
    // The last PDU byte is dropped and the length falls to 4 with it, so the frame is consistent
    // in itself and just the PDU is incomplete.
    QTest::newRow("cut short") << Fault([](Faults &f) { f.cutShort = true; })
                               << hex("00050000000401" "020201") << 1 << 0;
    // Here the length lies and the bytes do not change: 4 is announced and 5 follow, so one byte
    // is left over for whoever trusts the header.
    QTest::newRow("length one too short") << Fault([](Faults &f) { f.lengthDelta = -1; })
                                          << hex("00050000000401" "02020100") << 1 << 0;
    // 5 + 255 = 260, which is 0x0104, so the sum has to carry into the high byte of the length.
    QTest::newRow("length far too long") << Fault([](Faults &f) { f.lengthDelta = 255; })
                                         << hex("00050000010401" "02020100") << 1 << 0;
    QTest::newRow("length never below 0") << Fault([](Faults &f) { f.lengthDelta = -255; })
                                          << hex("00050000000001" "02020100") << 1 << 0;
    QTest::newRow("twice") << Fault([](Faults &f) { f.twice = true; })
                           << hex("00050000000501" "02020100") << 2 << 0;
    QTest::newRow("split") << Fault([](Faults &f) { f.splitMs = 30; })
                           << hex("00050000000501" "02020100") << 1 << 30;
    QTest::newRow("header alone, length 65535") << Fault([](Faults &f) { f.headerOnly = 65535; })
                                                << hex("00050000ffff01") << 1 << 0;
    QTest::newRow("header alone, length 1") << Fault([](Faults &f) { f.headerOnly = 1; }) << hex("00050000000101")
                                            << 1 << 0;
    // With length 0 not even the unit byte is sent, which leaves six bytes instead of seven.
    QTest::newRow("header alone, length 0") << Fault([](Faults &f) { f.headerOnly = 0; }) << hex("000500000000") << 1
                                            << 0;
    // nocode leaves an answer that is no exception as it is.
    QTest::newRow("nocode, no exception") << Fault([](Faults &f) { f.noExceptionCode = true; })
                                          << hex("00050000000501" "02020100") << 1 << 0;
}

// The check follows the two stages in order: frameOf builds one frame, then deliveryOf decides how
// often it is sent and with what pause. Doubling and splitting therefore leave the frame itself as
// it was.
void TestUnitMap::framesAsTheFaultsShapeThem()
{
    QFETCH(Fault, fault);
    QFETCH(QByteArray, frame);
    QFETCH(int, copies);
    QFETCH(int, gap);
    Faults faults;
    fault(faults);
    const QByteArray request = hex("00050000000601" "0200000010");
    const auto *bytes = reinterpret_cast<const uint8_t *>(request.constData());
    // The last argument is the connection's previous transaction, which the stale id row expects
    // in place of 5.
    const QByteArray got = frameOf(bytes, hex("02020100"), faults, 4);
    QCOMPARE(got.toHex(), frame.toHex());
    const Delivery delivery = deliveryOf(got, faults);
    QCOMPARE(delivery.bytes.toHex(), frame.repeated(copies).toHex());
    QCOMPARE(delivery.byteGapMs, gap);
}

VELTRA_GUILESS_TEST_MAIN(TestUnitMap)
#include "tst_unitmap.moc"
