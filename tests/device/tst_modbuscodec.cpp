// The component's Modbus codec on bytes, without a socket: the requests it
// frames, and what it makes of every kind of answer, whole or malformed.

#include "guardedtest.h"
#include "modbuscodec.h"

#include <QTest>

#include <cstring>

using namespace VELTRALib::modbus;

namespace {

// Checks the Modbus codec in both directions through two data-driven tests. Framing rows build a
// request, copy its bytes out and compare them with the expected frame in hex. Answer rows name a
// request and give the received bytes. A loop feeds these bytes to the decoder in the portions it
// asks for, until it gives a verdict or the row runs out of bytes. The result becomes one line of
// text, so a row pins down the verdict, its detail and the number of bytes consumed. Nothing is
// shared between rows, and each row gets its own request and frame buffer.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

QByteArray bytesOf(const Request &request)
{
    // The array is storage, and only the first size bytes belong to the frame: 12 for a read or
    // coil write, 11 for the identity request.
    return QByteArray(reinterpret_cast<const char *>(request.bytes.data()), qsizetype(request.size));
}

// The five requests of the table below, transaction 1.
Request requestNamed(const QString &name)
{
    if (name == QLatin1String("FC01"))
        return readRequest(kReadCoils, 0, 10, 1);
    if (name == QLatin1String("FC02"))
        return readRequest(kReadDiscreteInputs, 0, 16, 1);
    if (name == QLatin1String("FC04"))
        return readRequest(kReadInputRegisters, 2, 2, 1);
    if (name == QLatin1String("FC05"))
        return writeCoilRequest(2, true, 1);
    // Any name not matched above ends here, so a misspelt name in a row silently tests the
    // identity request.
    return identityRequest(0, 1);
}

// Reads the answer as the link does, as far as the codec asks, and says
// what came of it: "answer N: values" (N bytes used), "exception C",
// "malformed: detail", "other transaction: detail" or "waits for N more".
QString outcome(const Request &request, const QByteArray &bytes)
{
    std::array<uint8_t, kMaxFrame> frame{};
    size_t have = 0;
    for (;;) {
        const Step step = decode(request, frame.data(), have);
        switch (step.kind) {
        case Step::Kind::Need:
            // Testing before the copy keeps memcpy inside the row's bytes. With 4 bytes given and
            // 6 asked for at the start, the text is "waits for 2 more".
            if (have + step.need > size_t(bytes.size()))
                return QStringLiteral("waits for %1 more").arg(have + step.need - size_t(bytes.size()));
            std::memcpy(frame.data() + have, bytes.constData() + have, step.need);
            // Only bytes that were asked for are counted, so the N in "answer N" shows how far the
            // decoder read, and surplus bytes in a row stay unseen.
            have += step.need;
            break;
        case Step::Kind::Malformed:
            return QStringLiteral("malformed: ") + step.detail;
        case Step::Kind::OtherTransaction:
            return QStringLiteral("other transaction: ") + step.detail;
        case Step::Kind::Exception:
            return QStringLiteral("exception %1").arg(step.exceptionCode);
        case Step::Kind::Answer: {
            QStringList values;
            // A read request's PDU is function, two address bytes, then two count bytes, hence
            // offset 3. The number means a count only for the reads, and only their branches use
            // it.
            const int count = word(request.pdu() + 3);
            if (request.function() == kReadCoils || request.function() == kReadDiscreteInputs) {
                // 2000 bits is the most one Modbus read may ask for, as 125 is for registers
                // below.
                std::array<uint8_t, 2000> bits{};
                unpackBits(frame.data(), count, bits.data());
                QString text;
                for (int i = 0; i < count; ++i)
                    text += QLatin1Char(bits[size_t(i)] ? '1' : '0');
                values << text;
            } else if (request.function() == kReadInputRegisters) {
                std::array<uint16_t, 125> registers{};
                unpackRegisters(frame.data(), count, registers.data());
                for (int i = 0; i < count; ++i)
                    values << QString::number(registers[size_t(i)]);
            } else if (request.function() == kReadDeviceId) {
                const IdentityAnswer identity = identityOf(frame.data());
                values << identity.answered;
                // An answer that announces further objects also names the object to ask for next,
                // and both must show in the text.
                if (identity.more)
                    values << QStringLiteral("(more from %1)").arg(identity.next);
            }
            return QStringLiteral("answer %1: %2").arg(have).arg(values.join(QLatin1Char(' ')));
        }
        }
    }
}

} // namespace

// Q_OBJECT in a .cpp needs the generated .moc included at the end of the same file, or the class
// does not link.
class TestModbusCodec : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its table by the _data suffix and runs the slot once per row, so
    // the two names must change together.
    void framesTheFiveRequests_data();
    void framesTheFiveRequests();
    void checksEachAnswer_data();
    void checksEachAnswer();
};

void TestModbusCodec::framesTheFiveRequests_data()
{
    QTest::addColumn<QByteArray>("made");
    QTest::addColumn<QByteArray>("expected");
    // The length field counts the unit id and the PDU, not the six bytes before it: 1 + 5 = 6
    // here, and 1 + 4 = 5 for the identity request.
    QTest::newRow("FC01") << bytesOf(readRequest(kReadCoils, 0, 10, 1)) << hex("000100000006" "01" "010000000a");
    QTest::newRow("FC02") << bytesOf(readRequest(kReadDiscreteInputs, 0, 16, 0x1234))
                          << hex("123400000006" "01" "0200000010");
    // The two bytes of address 0x0102 differ, so a swapped byte order would show.
    QTest::newRow("FC04") << bytesOf(readRequest(kReadInputRegisters, 0x0102, 32, 0xffff))
                          << hex("ffff00000006" "01" "0401020020");
    QTest::newRow("FC05 on") << bytesOf(writeCoilRequest(9, true, 2)) << hex("000200000006" "01" "050009ff00");
    QTest::newRow("FC05 off") << bytesOf(writeCoilRequest(0, false, 3)) << hex("000300000006" "01" "0500000000");
    QTest::newRow("FC43") << bytesOf(identityRequest(1, 4)) << hex("000400000005" "01" "2b0e0101");
}

void TestModbusCodec::framesTheFiveRequests()
{
    QFETCH(QByteArray, made);
    QFETCH(QByteArray, expected);
    // Comparing as hex text makes a mismatch readable in the test log.
    QCOMPARE(made.toHex(), expected.toHex());
}

void TestModbusCodec::checksEachAnswer_data()
{
    // request: one of requestNamed()'s, transaction 1; answer: the bytes
    // that came, in hex.
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("expected");
    // Whole answers.
    QTest::newRow("FC02") << "FC02" << hex("000100000005" "01" "02021234") << "answer 11: 0100100000101100";
    // Ten coils take two bytes. The first gives eight ones and the low two bits of 03 give the
    // rest; the upper six are padding.
    QTest::newRow("FC01") << "FC01" << hex("000100000005" "01" "0102ff03") << "answer 11: 1111111111";
    QTest::newRow("FC04") << "FC04" << hex("000100000007" "01" "040400011170") << "answer 13: 1 4464";
    QTest::newRow("FC05") << "FC05" << hex("000100000006" "01" "050002ff00") << "answer 12: ";
    QTest::newRow("FC43") << "FC43"
                          << hex("00010000001f" "01" "2b0e0101000003000656454c545241010756582d313631300204312e3030")
                          << "answer 37: VELTRA VX-1610 1.00";
    QTest::newRow("FC43, more follows") << "FC43" << hex("000100000010" "01" "2b0e0101ff02010006564554524131")
                                        << "answer 22: VETRA1 (more from 2)";
    // An exception answer carries the function with its high bit set, 0x02 becoming 0x82, followed
    // by one code byte.
    QTest::newRow("exception") << "FC02" << hex("000100000003" "01" "8206") << "exception 6";
    QTest::newRow("FC43 exception") << "FC43" << hex("000100000003" "01" "ab01") << "exception 1";
    // The header.
    QTest::newRow("protocol id 7") << "FC02" << hex("000100070005" "01" "02021234") << "malformed: プロトコルID 7";
    QTest::newRow("MBAP length 0, nothing after it") << "FC02" << hex("000100000000") << "malformed: 長さ 0";
    QTest::newRow("MBAP length 1, the unit id alone") << "FC02" << hex("00010000000101") << "malformed: 長さ 1";
    QTest::newRow("MBAP length 65535") << "FC02" << hex("00010000ffff01") << "malformed: 長さ 65535";
    QTest::newRow("header cut before its length") << "FC02" << hex("00010000") << "waits for 2 more";
    QTest::newRow("header, the answer to come") << "FC02" << hex("000100000005") << "waits for 5 more";
    // Length 9 matches neither the 5 of this read nor the 3 of an exception, so only the unit id
    // and function are asked for, not all nine bytes.
    QTest::newRow("header, a length that fits nothing") << "FC02" << hex("000100000009") << "waits for 2 more";
    // The row holds far fewer than 255 bytes, so the verdict must come from the header, without
    // asking for the rest.
    QTest::newRow("MBAP length 255") << "FC02" << hex("0001000000ff" "01" "02021234") << "malformed: 長さ 255";
    QTest::newRow("other transaction") << "FC02" << hex("000200000005" "01" "02021234")
                                       << "other transaction: トランザクションID 2、要求は 1";
    QTest::newRow("unit id 7") << "FC02" << hex("000100000005" "07" "02021234") << "malformed: ユニットID 7";
    QTest::newRow("other function") << "FC02" << hex("000100000005" "01" "04021234")
                                    << "malformed: ファンクション 4、要求は 2";
    QTest::newRow("exception of another function") << "FC02" << hex("000100000003" "01" "8406")
                                                   << "malformed: ファンクション 132、要求は 2";
    // Lengths and counts against the function.
    QTest::newRow("exception without code") << "FC02" << hex("000100000002" "01" "82") << "malformed: 長さ 2、期待は 3";
    QTest::newRow("exception with a byte more") << "FC02" << hex("000100000004" "01" "820600")
                                                << "malformed: 長さ 4、期待は 3";
    QTest::newRow("read, MBAP length one short") << "FC02" << hex("000100000004" "01" "020212")
                                                 << "malformed: 長さ 4、期待は 5";
    QTest::newRow("read, MBAP length one long") << "FC02" << hex("000100000006" "01" "0202123400")
                                                << "malformed: 長さ 6、期待は 5";
    // Sixteen inputs need (16 + 7) / 8 = 2 bytes. The MBAP length is right here, so only the byte
    // count gives the error away.
    QTest::newRow("read, byte count 3") << "FC02" << hex("000100000005" "01" "02031234")
                                        << "malformed: バイト数 3、期待は 2";
    QTest::newRow("read, cut short") << "FC04" << hex("000100000007" "01" "0404000111") << "waits for 1 more";
    // A coil write is answered by an echo of the request, so a differing value or address is
    // refused even though the frame is well formed.
    QTest::newRow("write, other value") << "FC05" << hex("000100000006" "01" "0500020000")
                                        << "malformed: 書き込みの応答が要求と異なります";
    QTest::newRow("write, other address") << "FC05" << hex("000100000006" "01" "050003ff00")
                                          << "malformed: 書き込みの応答が要求と異なります";
    QTest::newRow("write, MBAP length 5") << "FC05" << hex("000100000005" "01" "050002ff") << "malformed: 長さ 5、期待は 6";
    QTest::newRow("identity, MEI 13") << "FC43" << hex("00010000000a" "01" "2b0d010100000000") << "malformed: MEI 13";
    // The objects say where the answer ends: found without waiting for
    // bytes that never come.
    QTest::newRow("identity, length short of the objects")
        << "FC43" << hex("00010000001e" "01" "2b0e0101000003000656454c545241010756582d313631300204312e3030")
        << "malformed: 長さ 30、期待は 31";
    // Unit id 1, fixed part 7 and objects of 8, 9 and 6 bytes make 31. The 32nd byte is absent
    // from the row, yet the result is an error, not a wait.
    QTest::newRow("identity, length past the objects")
        << "FC43" << hex("000100000020" "01" "2b0e0101000003000656454c545241010756582d313631300204312e3030")
        << "malformed: 長さ 32、期待は 31";
    QTest::newRow("identity, header past the length") << "FC43" << hex("000100000005" "01" "2b0e0101")
                                                      << "malformed: 長さ 5、期待は 8";
    // The object announces 6 bytes and 2 are there, so the wait is for the 4 missing from this
    // object, not for the rest of the frame.
    QTest::newRow("identity, cut in an object") << "FC43" << hex("00010000001f" "01" "2b0e010100000300065645")
                                                << "waits for 4 more";
}

void TestModbusCodec::checksEachAnswer()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, answer);
    QFETCH(QString, expected);
    QCOMPARE(outcome(requestNamed(request), answer), expected);
}

VELTRA_GUILESS_TEST_MAIN(TestModbusCodec)
#include "tst_modbuscodec.moc"
