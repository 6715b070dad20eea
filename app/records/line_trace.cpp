/*
 * Turns raw serial bytes into one-line readings for the run's byte trace. Decode_Sent tells a
 * bootloader frame, which opens with DLE STX, from a Modbus request. Decode_Received walks a
 * received block from the front, cutting out whole bootloader frames and, where the expected
 * slave's address appears, Modbus replies whose length follows from the function code; every other
 * byte is counted as noise. A frame cut off by the block's end stops the walk with a note of how
 * much of it arrived. Trace_Line joins the time, direction, hex bytes and reading.
 */
#include "app/records/line_trace.h"

#include "link/modbus_frames.h"

#include <cstdio>
#include <vector>

namespace trace {
namespace {

constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::size_t kModbus_Exception_Length = 5;  // slave, function | 0x80, code, CRC
constexpr std::size_t kModbus_Echo_Length = 8;       // slave, function, register, value or count, CRC

std::string Format(const char* fmt, auto... args)
{
    char text[160];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// Two bytes read high byte first: 0x01, 0x2C give 300. The caller keeps at + 1 inside the span.
unsigned Word(std::span<const std::uint8_t> b, std::size_t at)
{
    return (static_cast<unsigned>(b[at]) << 8) | b[at + 1];
}

bool Crc_Good(std::span<const std::uint8_t> frame)
{
    // Under 4 bytes there is no room for slave, function and the two CRC bytes.
    if (frame.size() < 4) return false;
    const auto last = static_cast<std::uint16_t>(frame.size() - 3);
    return MB_Calc_CRC(frame, 0, last) == Word(frame, frame.size() - 2);
}

const char* Good(bool good) { return good ? "good" : "BAD"; }

// A bootloader frame from DLE STX through DLE ETX (both included): its
// command and count after unstuffing and its checksum.
std::string Bootloader(std::span<const std::uint8_t> frame)
{
    std::vector<std::uint8_t> u;
    // Skips the DLE STX header and stops before the closing DLE ETX. A DLE is dropped and the byte
    // after it kept, so 10 02 05 01 10 10 AA 10 03 unstuffs to 05 01 10 AA.
    for (std::size_t i = 2; i + 2 < frame.size(); ++i) {
        if (frame[i] == kDle && i + 1 + 2 < frame.size()) ++i;
        u.push_back(frame[i]);
    }
    // Command, count and checksum need 3 bytes.
    if (u.size() < 3) return Format("bootloader frame of %zu bytes, no header and checksum", u.size());
    // The frame is good when the 8-bit sum of every unstuffed byte, checksum included, wraps to 0.
    std::uint8_t sum = 0;
    for (std::uint8_t b : u) sum = static_cast<std::uint8_t>(sum + b);
    return Format("bootloader command %u count %u, %zu data bytes, checksum %s", u[0], u[1], u.size() - 3,
                  Good(sum == 0));
}

// The end (exclusive) of the bootloader frame that starts at `at`, or 0.
std::size_t Bootloader_End(std::span<const std::uint8_t> b, std::size_t at)
{
    // Begins past DLE STX. A doubled DLE is skipped as a pair so that stuffed data never reads as
    // the end. Returns 0 while no DLE ETX has arrived yet.
    for (std::size_t i = at + 2; i + 1 < b.size(); ++i) {
        if (b[i] != kDle) continue;
        if (b[i + 1] == kDle) {
            ++i;  // a doubled 0x10
            continue;
        }
        if (b[i + 1] == kEtx) return i + 2;
    }
    return 0;
}

std::string Modbus_Request(std::span<const std::uint8_t> f)
{
    if (f.size() < 4) return Format("%zu bytes, no Modbus frame", f.size());
    const unsigned fn = f[1];
    const char* crc = Good(Crc_Good(f));
    // Needs slave, function, register, count and CRC: 8 bytes.
    if (f.size() >= 8 && (fn == 3 || fn == 4))
        return Format("Modbus slave %u function %u read register %u count %u, CRC %s", f[0], fn, Word(f, 2),
                      Word(f, 4), crc);
    if (f.size() >= 8 && (fn == 6 || fn == 103))
        return Format("Modbus slave %u function %u write register %u value %u, CRC %s", f[0], fn, Word(f, 2),
                      Word(f, 4), crc);
    // One byte more than the single writes: the shortest frame these codes are decoded from is 9
    // bytes.
    if (f.size() >= 9 && (fn == 16 || fn == 104))
        return Format("Modbus slave %u function %u write register %u count %u, CRC %s", f[0], fn, Word(f, 2),
                      Word(f, 4), crc);
    return Format("Modbus slave %u function %u, %zu bytes, CRC %s", f[0], fn, f.size(), crc);
}

// The length of the Modbus reply at the start of `b`, from its function code
// (and byte count); 0 when too little is there to say.
std::size_t Reply_Length(std::span<const std::uint8_t> b)
{
    if (b.size() < 2) return 0;
    // Exception replies are 5 bytes whatever the function.
    if ((b[1] & MB_Exception_Bit) != 0) return kModbus_Exception_Length;
    // Reads carry 3 header bytes, b[2] data bytes and the CRC: b[2] = 4 gives 9. Every other
    // function is taken as an 8-byte echo.
    if (b[1] == 3 || b[1] == 4) return b.size() < 3 ? 0 : 5U + b[2];
    return kModbus_Echo_Length;
}

std::string Modbus_Reply(std::span<const std::uint8_t> f)
{
    // Called only with the length from Reply_Length, so f[2] and, for an echo, f[4..5] are in
    // range.
    const unsigned fn = f[1];
    const char* crc = Good(Crc_Good(f));
    if ((fn & MB_Exception_Bit) != 0)
        return Format("Modbus slave %u function %u exception %u, CRC %s", f[0], fn & 0x7FU, f[2], crc);
    if (fn == 3 || fn == 4) return Format("Modbus slave %u function %u reply %u bytes, CRC %s", f[0], fn, f[2], crc);
    return Format("Modbus slave %u function %u echo register %u, %u, CRC %s", f[0], fn, Word(f, 2), Word(f, 4), crc);
}

void Join(std::string& out, const std::string& part)
{
    if (!out.empty()) out += "; ";
    out += part;
}

void Noise(std::string& out, std::size_t n)
{
    if (n > 0) Join(out, Format("noise %zu byte%s", n, n == 1 ? "" : "s"));
}

}  // namespace

std::string Decode_Sent(std::span<const std::uint8_t> frame)
{
    if (frame.size() >= 4 && frame[0] == kDle && frame[1] == kStx) return Bootloader(frame);
    return Modbus_Request(frame);
}

std::string Decode_Received(std::span<const std::uint8_t> block, std::uint8_t expectedSlave)
{
    std::string out;
    std::size_t noise = 0;
    std::size_t i = 0;
    while (i < block.size()) {
        const auto rest = block.subspan(i);
        // A bootloader start without its DLE ETX ends the reading: the rest of the block is
        // reported as a partial frame.
        if (rest.size() >= 2 && rest[0] == kDle && rest[1] == kStx) {
            if (const std::size_t end = Bootloader_End(block, i)) {
                Noise(out, noise);
                noise = 0;
                Join(out, Bootloader(block.subspan(i, end - i)));
                i = end;
                continue;
            }
            Noise(out, noise);
            Join(out, Format("start of a bootloader frame, %zu bytes so far", rest.size()));
            return out;
        }
        // With expectedSlave 0, no reply is matched, and all bytes outside bootloader frames count
        // as noise.
        if (expectedSlave != 0 && rest[0] == expectedSlave && rest.size() >= 2) {
            const std::size_t length = Reply_Length(rest);
            if (length != 0 && length <= rest.size()) {
                Noise(out, noise);
                noise = 0;
                Join(out, Modbus_Reply(rest.first(length)));
                i += length;
                continue;
            }
            // A reply whose length exceeds what arrived ends the walk, reporting received and
            // expected byte counts.
            if (length != 0) {
                Noise(out, noise);
                Join(out, Format("start of a Modbus reply from slave %u, %zu of %zu bytes", rest[0], rest.size(),
                                 length));
                return out;
            }
        }
        // Bytes before the next frame are counted, then reported as one noise entry before that
        // frame or at the end.
        ++noise;
        ++i;
    }
    Noise(out, noise);
    return out.empty() ? std::string("nothing") : out;
}

std::string Trace_Line(std::chrono::microseconds sinceStart, bool sent, std::span<const std::uint8_t> bytes,
                       const std::string& reading)
{
    // Seconds to six places: 1234567 µs reads as 1.234567.
    std::string line = Format("%10.6f %s", static_cast<double>(sinceStart.count()) / 1e6, sent ? "TX" : "RX");
    for (std::uint8_t b : bytes) line += Format(" %02X", b);
    line += "  | " + reading;
    return line;
}

}  // namespace trace
