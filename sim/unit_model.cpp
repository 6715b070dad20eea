/*
 * Models the unit as its master sees it over the line: CPU-1 with its application and bootloader,
 * and two secondaries, CPU-2 and the HMI, programmed through mailboxes. Handle counts repeats of
 * identical requests and routes each one to HandleModbus or HandleBootloader. These classify the
 * request, check it against the protocol, record breaches as violations, update flash and mode
 * state, and return the reply; no reply means the request times out. A secondary's command starts
 * an operation that later status reads advance poll by poll and then complete. CPU-1 blocks track
 * erase and write state, so a bootloader reset can judge the program, and FillReport copies the
 * final state into the report.
 */
#include "sim/unit_model.h"

#include "sim/bootloader_frame.h"
#include "sim/crc16.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

// Reads the big-endian word stored at bytes at and at+1.
std::uint16_t Be16(const std::vector<std::uint8_t>& p, std::size_t at)
{
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

void PutBe16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Formats at least six hex digits, so 0x3FF prints as "0x0003FF".
std::string Hex(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%06X", v);
    return buf;
}

std::vector<std::uint8_t> ModbusFrame(std::vector<std::uint8_t> body)
{
    AppendCrc(body);
    return body;
}

// Compares the inclusive range progStart..progEnd of both buffers. A range with its end before its
// start counts as equal. Clamped keeps progEnd within the image.
bool RangeEqual(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                const ProcessorOptions& o)
{
    if (o.progEnd < o.progStart) return true;
    return std::equal(a.begin() + o.progStart, a.begin() + o.progEnd + 1, b.begin() + o.progStart);
}

// A processor's flash before anything is programmed: the package image when
// it is said to hold it, otherwise an older program that differs from it.
std::vector<std::uint8_t> InitialFlash(const ProcessorOptions& o)
{
    if (o.flashHoldsImage && o.image.size() == kImageSize) return o.image;
    std::vector<std::uint8_t> flash(kImageSize);
    for (std::size_t i = 0; i < flash.size(); ++i) {
        // Fills the flash with the pattern i*7+3, kept to 8 bits, so address 0 holds 3. Any byte
        // that equals the image at the same address is XORed with 0x5A, which gives 0x59 where the
        // image also holds 3. The old program therefore differs from the image at every address.
        flash[i] = static_cast<std::uint8_t>(i * 7 + 3);
        if (o.image.size() == kImageSize && flash[i] == o.image[i]) flash[i] ^= 0x5A;
    }
    return flash;
}

// progEnd is capped at the image's last byte. progStart may reach kImageSize, which leaves an
// empty range. An image of another size is cut or padded with 0xFF, so later index arithmetic
// stays inside kImageSize.
ProcessorOptions Clamped(ProcessorOptions o)
{
    o.progEnd = std::min<std::uint32_t>(o.progEnd, kImageSize - 1);
    o.progStart = std::min<std::uint32_t>(o.progStart, kImageSize);
    if (!o.image.empty() && o.image.size() != kImageSize) o.image.resize(kImageSize, 0xFF);
    return o;
}

}  // namespace

UnitModel::UnitModel(const UnitOptions& options) : opt_(options)
{
    opt_.cpu1 = Clamped(opt_.cpu1);
    opt_.cpu2 = Clamped(opt_.cpu2);
    opt_.hmi = Clamped(opt_.hmi);
    // A bootloader model of 0 falls back to CPU-1's model.
    if (opt_.bootloaderModel == 0) opt_.bootloaderModel = opt_.cpu1.model;
    cpu1Boot_ = opt_.cpu1.startInBootMode;
    cpu1Version_ = opt_.cpu1.version;
    cpu1Flash_ = InitialFlash(opt_.cpu1);
    // Keeps one state per kWriteBlock-sized block, and every block starts as the old program.
    cpu1Blocks_.assign(kImageSize / kWriteBlock, Block::Old);

    auto init = [](Secondary& s, const char* name, const ProcessorOptions& o) {
        s.name = name;
        s.opt = o;
        s.model = o.model;
        s.version = o.version;
        // An absent secondary never starts in boot mode.
        s.inBoot = o.present && o.startInBootMode;
        s.flash = InitialFlash(o);
        // Staging starts as a copy of flash, so bytes that are never streamed keep their old
        // content in the CRC and in what programming copies.
        s.staging = s.flash;
    };
    init(cpu2_, "CPU-2", opt_.cpu2);
    init(hmi_, "HMI", opt_.hmi);
}

void UnitModel::Violation(std::string text) { violations_.push_back(std::move(text)); }

void UnitModel::Observation(std::string text)
{
    // Each text is recorded once, in the order it first occurred.
    if (seenObservations_.insert(text).second) observations_.push_back(std::move(text));
}

std::uint16_t UnitModel::MailboxSize() const
{
    // Depends on CPU-1's current version, which changes after a successful bootloader reset, so
    // the mailbox layout can switch during one session.
    return cpu1Version_ >= kMailboxFormVersion ? kMailboxLongSize : kMailboxShortSize;
}

std::uint16_t UnitModel::MailboxStart(const Secondary& s) const
{
    // The HMI mailbox stays at one register, while CPU-2's moves with CPU-1's version.
    if (&s == &hmi_) return kHmiMailbox;
    return cpu1Version_ >= kMailboxFormVersion ? kCpu2MailboxLong : kCpu2MailboxShort;
}

UnitModel::Secondary* UnitModel::MailboxAt(std::uint16_t start)
{
    // If both mailboxes began at the same register, CPU-2 would take it.
    if (start == MailboxStart(cpu2_)) return &cpu2_;
    if (start == MailboxStart(hmi_)) return &hmi_;
    return nullptr;
}

const UnitModel::Secondary* UnitModel::MailboxAt(std::uint16_t start) const
{
    // Reuses the non-const lookup, which only compares addresses and changes nothing.
    return const_cast<UnitModel*>(this)->MailboxAt(start);
}

// For the bootloader, byte 0 is the command and byte 1 the count. For Modbus, the kind comes from
// the function code and then from the start register, control value or mailbox marker.
RequestKind UnitModel::Classify(const Request& r) const
{
    const auto& p = r.payload;
    if (r.protocol == Request::Protocol::Bootloader) {
        switch (p[0]) {
        case kBootCmdModel:
            return p[1] == 2 ? RequestKind::BootModel
                             : p[1] == 0 ? RequestKind::BootReset : RequestKind::Other;
        case kBootCmdWrite: return RequestKind::BootWrite;
        case kBootCmdErase: return RequestKind::BootErase;
        case kBootCmdModeOff: return RequestKind::BootModeOff;
        case kBootCmdVersion: return RequestKind::BootVersion;
        default: return RequestKind::Other;
        }
    }
    const std::uint16_t start = Be16(p, 2);
    switch (p[1]) {
    case kFnReadHolding:
        if (MailboxAt(start)) return RequestKind::StatusRead;
        // Any read starting at or below CPU-1's version register counts as identify, as does a
        // start from the HMI model register to CPU-2's version register. The register count is not
        // considered here.
        return (start <= kRegCpu1Model + 1 || (start >= kRegHmiModel && start <= kRegCpu2Model + 1))
                   ? RequestKind::Identify
                   : RequestKind::Other;
    case kFnControl:
        switch (Be16(p, 4)) {
        case kCtrlUpgradeMode: return RequestKind::UpgradeMode;
        case kCtrlBootEnable: return RequestKind::BootEnable;
        case kCtrlRestart: return RequestKind::Restart;
        default: return RequestKind::Other;
        }
    case kFnMailbox: {
        // After slave, function, start, count and byte count (7 bytes) come the words. The marker
        // is the last word, and the command code is word 2, at byte 11.
        const std::size_t words = (p.size() - 7) / 2;
        if (words < 3) return RequestKind::Other;
        const std::uint16_t marker = Be16(p, 7 + 2 * (words - 1));
        if (marker == kMarkerData) return RequestKind::MailboxData;
        if (marker != kMarkerCommand) return RequestKind::Other;
        switch (Be16(p, 11)) {
        case kCmdBootEnable: return RequestKind::MailboxBootEnable;
        case kCmdErase: return RequestKind::MailboxErase;
        case kCmdStartProg: return RequestKind::MailboxStartProg;
        default: return RequestKind::Other;
        }
    }
    default:
        return RequestKind::Other;
    }
}

std::vector<std::uint8_t> UnitModel::ExceptionReply(const Request& r, std::uint8_t code) const
{
    // The bootloader has no exception reply, so an empty frame is returned. For Modbus the
    // function code gets its high bit set.
    if (r.protocol != Request::Protocol::Modbus) return {};
    return ModbusFrame({r.payload[0], static_cast<std::uint8_t>(r.payload[1] | 0x80), code});
}

// For Modbus, only OtherReply on a holding read gives anything. A request for 2 registers gets 1
// register of zeros, and a request for 1 gets 2. For the bootloader, EmptyFrame is a bare DLE STX
// DLE ETX. ShortFrame carries one data byte fewer than the count, so count 4 gives 3 zero bytes
// and count 0 gives none. Other fault types yield an empty frame.
std::vector<std::uint8_t> UnitModel::WrongReply(const Request& r, FaultType type) const
{
    const auto& p = r.payload;
    if (r.protocol == Request::Protocol::Modbus) {
        if (type != FaultType::OtherReply || p[1] != kFnReadHolding) return {};
        // Zeros for one register fewer (or more, when one was asked for).
        const std::uint16_t asked = Be16(p, 4);
        const std::uint16_t count = asked > 1 ? asked - 1 : asked + 1;
        std::vector<std::uint8_t> body{p[0], p[1], static_cast<std::uint8_t>(2 * count)};
        body.resize(body.size() + 2u * count, 0);
        return ModbusFrame(std::move(body));
    }
    // Each reply carries as many data bytes as the request's count asks for.
    const std::uint8_t cmd = p[0];
    const std::uint8_t count = p[1];
    switch (type) {
    case FaultType::EmptyFrame: return {kDle, kStx, kDle, kEtx};
    case FaultType::ShortFrame: {
        std::vector<std::uint8_t> payload{cmd, count};
        payload.resize(payload.size() + (count > 0 ? count - 1u : 0u), 0);
        return BuildBootFrame(payload);
    }
    case FaultType::OtherReply:
        // An erase's acknowledgement, or to an erase the identity.
        if (cmd != kBootCmdErase) return BuildBootFrame(std::vector<std::uint8_t>{kBootCmdErase, 8, 0, 0, 0, 0, 0, 0, 0, 0});
        return BuildBootFrame(std::vector<std::uint8_t>{
            kBootCmdVersion, 4, static_cast<std::uint8_t>(opt_.bootloaderModel >> 8),
            static_cast<std::uint8_t>(opt_.bootloaderModel & 0xFF),
            static_cast<std::uint8_t>(opt_.bootloaderVersion >> 8),
            static_cast<std::uint8_t>(opt_.bootloaderVersion & 0xFF)});
    default: return {};
    }
}

// sameRun_ counts identical wire bytes in a row, starting at 1. It covers both protocols, and
// Mailbox uses it to catch a block resent more than five times.
Outcome UnitModel::Handle(const Request& r)
{
    const bool same = r.wire == previousWire_;
    sameRun_ = same ? sameRun_ + 1 : 1;
    previousWire_ = r.wire;
    return r.protocol == Request::Protocol::Modbus ? HandleModbus(r) : HandleBootloader(r);
}

// ---------------------------------------------------------------- application

Outcome UnitModel::HandleModbus(const Request& r)
{
    Outcome o;
    o.kind = Classify(r);
    const auto& p = r.payload;
    // The bootloader does not speak Modbus: it lets the request time out, as
    // the updater expects when it looks for a unit that is in its bootloader.
    if (cpu1Boot_) return o;
    // Requests for any other slave get no reply, only a violation.
    if (p[0] != kUnitSlave) {
        Violation("Modbus request for slave " + std::to_string(p[0]));
        return o;
    }
    switch (p[1]) {
    case kFnReadHolding: o.reply = Read(p); break;
    case kFnControl: o.reply = Control(r); break;
    case kFnMailbox: o.reply = Mailbox(r, o); break;
    default:
        Violation("function " + std::to_string(p[1]) + " is not served");
        o.reply = ExceptionReply(r, kExIllegalFunction);
    }
    return o;
}

// An absent secondary reads 0 for both registers. One in boot mode reports kSecondaryBootModel as
// its model but keeps its version. Registers with no value give nullopt.
std::optional<std::uint16_t> UnitModel::RegisterValue(std::uint16_t reg) const
{
    auto id = [](const Secondary& s, bool version) -> std::uint16_t {
        if (!s.opt.present) return 0;
        if (version) return s.version;
        return s.inBoot ? kSecondaryBootModel : s.model;
    };
    switch (reg) {
    case kRegCpu1Model: return opt_.cpu1.model;
    case kRegCpu1Model + 1: return cpu1Version_;
    case kRegHmiModel: return id(hmi_, false);
    case kRegHmiModel + 1: return id(hmi_, true);
    case kRegCpu2Model: return id(cpu2_, false);
    case kRegCpu2Model + 1: return id(cpu2_, true);
    default: return std::nullopt;
    }
}

// A count must be from 1 to 125. A read at a mailbox returns at most its two status words, and
// reading those advances the secondary's operation. Any other read needs every register known, and
// one unknown register refuses the whole read.
std::optional<std::vector<std::uint8_t>> UnitModel::Read(const std::vector<std::uint8_t>& p)
{
    const std::uint16_t start = Be16(p, 2);
    const std::uint16_t count = Be16(p, 4);
    auto refuse = [&](std::uint8_t code, const std::string& why) {
        Violation(why);
        return ModbusFrame({p[0], static_cast<std::uint8_t>(p[1] | 0x80), code});
    };
    if (count == 0 || count > 125)
        return refuse(kExIllegalValue, "read of " + std::to_string(count) + " registers");

    std::vector<std::uint8_t> reply{p[0], p[1], static_cast<std::uint8_t>(2 * count)};
    if (Secondary* s = MailboxAt(start)) {
        if (!s->opt.present) return refuse(kExIllegalAddress, std::string("status read of the absent ") + s->name);
        if (count > 2)
            return refuse(kExIllegalAddress, "read of " + std::to_string(count) + " registers from the " +
                                                 s->name + " mailbox");
        const auto sw = StatusWords(*s);
        for (std::uint16_t i = 0; i < count; ++i) PutBe16(reply, sw[i]);
        return ModbusFrame(std::move(reply));
    }
    // The 32-bit counter keeps the range from wrapping. Start 0xFFFF with count 2 reaches 0x10000,
    // which is refused as unknown.
    for (std::uint32_t reg = start; reg < std::uint32_t{start} + count; ++reg) {
        const auto v = reg <= 0xFFFF ? RegisterValue(static_cast<std::uint16_t>(reg)) : std::nullopt;
        if (!v) return refuse(kExIllegalAddress, "read of unknown register " + std::to_string(reg));
        PutBe16(reply, *v);
    }
    return ModbusFrame(std::move(reply));
}

std::optional<std::vector<std::uint8_t>> UnitModel::Control(const Request& r)
{
    const auto& p = r.payload;
    const std::uint16_t reg = Be16(p, 2);
    const std::uint16_t value = Be16(p, 4);
    // Function 103 is served only at the control register.
    if (reg != kRegControl) {
        Violation("function 103 to register " + std::to_string(reg));
        return ExceptionReply(r, kExIllegalAddress);
    }
    switch (value) {
    case kCtrlUpgradeMode:
        upgradeMode_ = true;
        break;
    case kCtrlBootEnable:
        // Takes effect after the reply: the echo still comes from the application.
        cpu1Boot_ = true;
        break;
    case kCtrlRestart:
        // The reply is still the echo, sent after the state was reset.
        RestartUnit();
        break;
    default:
        Violation("control register value " + std::to_string(value));
        return ExceptionReply(r, kExIllegalValue);
    }
    return r.wire;  // the reply echoes the request
}

std::optional<std::vector<std::uint8_t>> UnitModel::Mailbox(const Request& r, Outcome& o)
{
    const auto& p = r.payload;
    const std::uint16_t start = Be16(p, 2);
    const std::uint16_t count = Be16(p, 4);
    // The byte count must be twice the register count and match the payload. For 10 registers,
    // that is a byte count of 20 and a 27-byte payload.
    if (p[6] != 2 * count || p.size() != 7u + 2 * count) {
        Violation("function 104 with " + std::to_string(count) + " registers and byte count " +
                  std::to_string(p[6]));
        return ExceptionReply(r, kExIllegalValue);
    }
    Secondary* s = MailboxAt(start);
    // A block must start at a mailbox and fill exactly the current mailbox size.
    if (!s || count != MailboxSize()) {
        Violation("function 104 at register " + std::to_string(start) + " with " + std::to_string(count) +
                  " registers: the mailboxes are " + std::to_string(MailboxSize()) + " registers at " +
                  std::to_string(MailboxStart(hmi_)) + " and " + std::to_string(MailboxStart(cpu2_)));
        return ExceptionReply(r, kExIllegalAddress);
    }
    if (!s->opt.present) {
        Violation(std::string("mailbox write to the absent ") + s->name);
        return ExceptionReply(r, kExIllegalAddress);
    }
    std::vector<std::uint16_t> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = Be16(p, 7 + 2 * i);
    // The first two registers are the status words and must be written as zero.
    if (v[0] != 0 || v[1] != 0) {
        Violation(std::string(s->name) + " mailbox block with status registers " + std::to_string(v[0]) +
                  ", " + std::to_string(v[1]));
        return ExceptionReply(r, kExIllegalValue);
    }
    std::optional<std::vector<std::uint8_t>> ok;
    if (v.back() == kMarkerCommand) {
        ok = Command(*s, v, r);
        // Every boot-enable command block marks its outcome with the BootPoll wait.
        if (ok && o.kind == RequestKind::MailboxBootEnable) o.wait = UpdaterWait::BootPoll;
    } else if (v.back() == kMarkerData) {
        ok = Data(*s, v, r, o);
    } else {
        Violation(std::string(s->name) + " mailbox block with marker " + std::to_string(v.back()));
        return ExceptionReply(r, kExIllegalValue);
    }
    if (ok && sameRun_ > 5)
        Violation(std::string(s->name) + " mailbox block sent more than five times in a row");
    return ok;
}

std::optional<std::vector<std::uint8_t>> UnitModel::Command(Secondary& s, const std::vector<std::uint16_t>& v,
                                                            const Request& r)
{
    // Boot-enable carries the model in v[3], with zeros from v[4]. Erase and start-programming
    // carry the CRC in v[3] and the model in v[4], with zeros from v[5]. The loop stops before the
    // last word, which is the marker.
    const std::uint16_t code = v[2];
    Op op = Op::None;
    std::size_t firstZero = 0;
    std::uint16_t model = 0;
    switch (code) {
    case kCmdBootEnable: op = Op::BootEnable; model = v[3]; firstZero = 4; break;
    case kCmdErase: op = Op::Erase; model = v[4]; firstZero = 5; break;
    case kCmdStartProg: op = Op::StartProg; model = v[4]; firstZero = 5; break;
    default:
        Violation(std::string(s.name) + " mailbox command " + std::to_string(code));
        return ExceptionReply(r, kExIllegalValue);
    }
    for (std::size_t i = firstZero; i + 1 < v.size(); ++i) {
        if (v[i] != 0) {
            Violation(std::string(s.name) + " command " + std::to_string(code) + " with " +
                      std::to_string(v[i]) + " in its unused register +" + std::to_string(i));
            return ExceptionReply(r, kExIllegalValue);
        }
    }
    // A wrong model only adds an observation. The commanded model is kept, and a restart after
    // programming reports it.
    if (model != s.opt.model)
        Observation(std::string(s.name) + " commands carry model " + std::to_string(model) +
                    "; the processor is " + std::to_string(s.opt.model));
    s.commandedModel = model;

    // Erase and start-programming need boot mode, while boot-enable may come at any time.
    if (op != Op::BootEnable && !s.inBoot) {
        Violation(std::string(s.name) + " command " + std::to_string(code) + " before boot mode");
        return ExceptionReply(r, kExDeviceFailure);
    }
    // The updater sends a command again when it saw no reply, and sends the
    // boot-mode command before every status read: until its completion has
    // been read, the same command continues the operation under way.
    if (s.op == op && !s.reported) return ModbusFrame({r.payload.begin(), r.payload.begin() + 6});

    s.op = op;
    s.polls = 0;
    // Each new operation gets the full number of empty status replies again.
    s.emptyLeft = opt_.emptyStatusReplies;
    s.reported = false;
    s.corrupt = false;
    if (op == Op::BootEnable) {
        // A secondary already in boot mode has its polls preset, so the next status read completes
        // the command.
        if (s.inBoot) s.polls = opt_.statusPolls;  // already there: complete at once
    } else {
        const auto& o = s.opt;
        // Inclusive length: a start of 0x100 and an end of 0x1FF give 256 bytes.
        const std::size_t length = o.progEnd >= o.progStart ? o.progEnd + 1 - o.progStart : 0;
        const std::uint16_t crc =
            Crc16Modbus(std::span<const std::uint8_t>(s.staging).subspan(o.progStart, length));
        // The register carries the CRC with its bytes exchanged, low byte first on the wire.
        const std::uint16_t sent = static_cast<std::uint16_t>((v[3] >> 8) | (v[3] << 8));
        // The swapped register must equal the CRC of the staged range, so a register of 0x3412
        // stands for a CRC of 0x1234. A mismatch makes the operation finish with the corrupt
        // status.
        s.corrupt = sent != crc;
        // Programming without a completed erase is also made to report corrupt.
        if (op == Op::StartProg && !s.erased) {
            Violation(std::string(s.name) + " programming started before a completed erase");
            s.corrupt = true;
        }
    }
    // The reply is the first six payload bytes (slave, function, start, count) with a new CRC.
    return ModbusFrame({r.payload.begin(), r.payload.begin() + 6});
}

std::optional<std::vector<std::uint8_t>> UnitModel::Data(Secondary& s, const std::vector<std::uint16_t>& v,
                                                         const Request& r, Outcome& o)
{
    if (!s.inBoot) {
        Violation(std::string(s.name) + " data block before boot mode");
        return ExceptionReply(r, kExDeviceFailure);
    }
    const std::uint16_t offset = v[2];
    // Between the two status words, the offset and the marker lie the data words. A 36-register
    // block, for example, carries 32 words, which is a 64-byte chunk.
    const std::uint32_t chunk = 2u * (static_cast<std::uint32_t>(v.size()) - 4);
    const std::uint32_t at = s.opt.progStart + offset;
    // The offset must be a multiple of the chunk size, and the whole chunk must lie inside the
    // program range.
    if (offset % chunk != 0 || at + chunk - 1 > s.opt.progEnd) {
        Violation(std::string(s.name) + " data block at offset " + std::to_string(offset) +
                  " outside the program range or off the " + std::to_string(chunk) + "-byte chunks");
        return ExceptionReply(r, kExIllegalValue);
    }
    // Chunks come in order; the same one again after a failed write, and
    // offset 0 when a new stream starts.
    if (s.lastChunk && offset != 0 && offset != *s.lastChunk && offset != *s.lastChunk + chunk)
        Violation(std::string(s.name) + " data block at offset " + std::to_string(offset) + " after " +
                  std::to_string(*s.lastChunk));
    // Offset 0 after any other chunk, or as the first chunk since a restart, marks the start of a
    // new stream. Offset 0 repeated does not.
    if (offset == 0 && s.lastChunk != std::uint16_t{0}) o.wait = UpdaterWait::StreamStart;
    s.lastChunk = offset;
    // Words are stored big-endian into staging. Flash changes only when start-programming
    // completes.
    for (std::size_t i = 0; i < chunk / 2; ++i) {
        s.staging[at + 2 * i] = static_cast<std::uint8_t>(v[3 + i] >> 8);
        s.staging[at + 2 * i + 1] = static_cast<std::uint8_t>(v[3 + i] & 0xFF);
    }
    return ModbusFrame({r.payload.begin(), r.payload.begin() + 6});
}

std::array<std::uint16_t, 2> UnitModel::StatusWords(Secondary& s)
{
    // Every status read counts, for both secondaries and even when idle. Faults apply from read
    // number statusFaultsFrom onward, so 1 makes every read faulty.
    const bool faulty = ++statusReads_ >= opt_.statusFaultsFrom;
    if (s.op == Op::None) return {0, 0};
    if (s.emptyLeft > 0 && faulty) {
        --s.emptyLeft;
        return {0, 0};
    }
    const auto& o = s.opt;
    const std::uint32_t length = o.progEnd >= o.progStart ? o.progEnd + 1 - o.progStart : 0;
    if (opt_.statusStuck && faulty) {
        // With wandering on, even-numbered reads report progStart+2 and odd ones progStart, so the
        // address moves but never advances.
        const std::uint32_t step = opt_.statusWanders && statusReads_ % 2 == 0 ? 2 : 0;
        return {kStatusBusy, static_cast<std::uint16_t>(o.progStart + step)};
    }
    // The processor checks the streamed image when asked to erase or program it.
    if (o.dataCorrupt && faulty && s.op != Op::BootEnable) {
        // Reported is set so the same command sent again starts a new operation.
        s.reported = true;
        return {kStatusCorrupt, 0};
    }
    // Each read before statusPolls reports busy with a progress address. With start 0, length 1000
    // and 4 polls, the reads give 200, 400, 600 and 800, and the fifth read completes.
    if (s.polls < opt_.statusPolls) {
        ++s.polls;
        if (s.op == Op::BootEnable) return {0, 0};  // boot mode pending
        return {kStatusBusy,
                static_cast<std::uint16_t>(o.progStart + length * s.polls / (opt_.statusPolls + 1))};
    }
    // Reported only once the polls have run out.
    if (s.corrupt) {
        s.reported = true;
        return {kStatusCorrupt, 0};
    }
    // The operation's effect is applied once. Later reads return done again without repeating it.
    if (!s.reported) {
        switch (s.op) {
        case Op::BootEnable: s.inBoot = true; break;
        case Op::Erase:
            s.erased = true;
            std::fill(s.flash.begin() + o.progStart, s.flash.begin() + o.progStart + length, 0xFF);
            break;
        case Op::StartProg:
            std::copy(s.staging.begin() + o.progStart, s.staging.begin() + o.progStart + length,
                      s.flash.begin() + o.progStart);
            s.programmed = true;
            break;
        case Op::None: break;
        }
        s.reported = true;
    }
    // Done reports progEnd for erase and programming, and 0 for boot-enable.
    return {kStatusDone, static_cast<std::uint16_t>(s.op == Op::BootEnable ? 0 : o.progEnd)};
}

// Clears upgrade mode and every secondary operation, so the next command starts afresh. Only a
// programmed secondary leaves boot mode, taking its commanded model, or its configured model when
// that is 0, and its new version. CPU-1's mode is not touched here.
void UnitModel::RestartUnit()
{
    upgradeMode_ = false;
    for (Secondary* s : {&cpu2_, &hmi_}) {
        // A reprogrammed processor starts its new firmware; one left in boot
        // mode without a complete programming stays there.
        if (s->programmed) {
            s->inBoot = false;
            s->model = s->commandedModel ? s->commandedModel : s->opt.model;
            s->version = s->opt.newVersion;
            s->programmed = false;
            s->erased = false;
        }
        s->op = Op::None;
        s->reported = false;
        s->lastChunk.reset();
    }
}

// ---------------------------------------------------------------- bootloader

bool UnitModel::Cpu1FlashGood() const
{
    const auto& o = opt_.cpu1;
    // With an image loaded, CPU-1's range must match it byte for byte. Without one, every block
    // from progStart on must have been written.
    if (o.image.size() == kImageSize) return RangeEqual(cpu1Flash_, o.image, o);
    for (std::uint32_t a = o.progStart; a <= o.progEnd; a += kWriteBlock)
        if (cpu1Blocks_[a / kWriteBlock] != Block::Written) return false;
    return true;
}

// Programming has begun (a block of the range erased) and not every block
// has been written since: a block counts as done when written, or when left
// erased where the package image holds only 0xFF (only blocks with data are
// written). Nothing erased: the old program stands whole.
bool UnitModel::Cpu1ProgramWhole() const
{
    const auto& o = opt_.cpu1;
    bool begun = false;
    bool whole = true;
    // Only blocks lying wholly inside the range are checked, so a partial block at the end is
    // ignored.
    for (std::uint32_t a = o.progStart; a + kWriteBlock - 1 <= o.progEnd; a += kWriteBlock) {
        const Block b = cpu1Blocks_[a / kWriteBlock];
        begun = begun || b != Block::Old;
        if (b == Block::Written) continue;
        const bool blank = o.image.size() == kImageSize &&
                           std::all_of(o.image.begin() + a, o.image.begin() + a + kWriteBlock,
                                       [](std::uint8_t x) { return x == 0xFF; });
        if (b == Block::Erased && blank) continue;
        whole = false;
    }
    return whole || !begun;
}

// The wholeness check runs even when the reset then keeps CPU-1 in its bootloader. Leaving the
// bootloader needs the boot-mode-off command first and a flash that passes Cpu1FlashGood. The new
// version can then switch the mailbox layout.
void UnitModel::Reset()
{
    // Whatever the boot flag says, a restart over a half-written program
    // may run it.
    if (!Cpu1ProgramWhole()) Violation("CPU-1 reset over a program that is not whole");
    if (!bootModeOff_) {
        Observation("CPU-1 reset with boot mode on: it stays in its bootloader");
        return;
    }
    if (!Cpu1FlashGood()) {
        Observation("CPU-1 reset with a flash that does not hold the package image: it stays in its bootloader");
        return;
    }
    cpu1Boot_ = false;
    bootModeOff_ = false;
    cpu1Version_ = opt_.cpu1.newVersion;
}

Outcome UnitModel::HandleBootloader(const Request& r)
{
    Outcome o;
    o.kind = Classify(r);
    // The application does not speak the bootloader's frames.
    if (!cpu1Boot_) return o;

    const auto& p = r.payload;
    const std::uint8_t cmd = p[0];
    const std::uint8_t count = p[1];
    // d holds the bytes after the command and the count.
    const std::vector<std::uint8_t> d(p.begin() + 2, p.end());
    auto reply = [](std::vector<std::uint8_t> payload) { return BuildBootFrame(payload); };
    // Three bytes little-endian: {0x00, 0x02, 0x01} gives 0x010200.
    auto address = [&d] { return std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 | std::uint32_t{d[2]} << 16; };
    const auto& range = opt_.cpu1;

    // Each command needs its exact count and data size. Anything else is a violation with no
    // reply, so the master sees a time-out.
    if (cmd == kBootCmdModel && count == 2 && d.empty()) {
        o.reply = reply({cmd, count, static_cast<std::uint8_t>(range.model >> 8),
                         static_cast<std::uint8_t>(range.model & 0xFF)});
    } else if (cmd == kBootCmdModel && count == 0 && d.empty()) {
        // The reset gets an answer only with --answer-reset, and the reset runs either way.
        if (opt_.answerReset) o.reply = reply({cmd, count});
        Reset();
    } else if (cmd == kBootCmdVersion && count == 4 && d.empty()) {
        o.reply = reply({cmd, count, static_cast<std::uint8_t>(opt_.bootloaderModel >> 8),
                         static_cast<std::uint8_t>(opt_.bootloaderModel & 0xFF),
                         static_cast<std::uint8_t>(opt_.bootloaderVersion >> 8),
                         static_cast<std::uint8_t>(opt_.bootloaderVersion & 0xFF)});
    } else if (cmd == kBootCmdErase && count == 8 && d.size() == 3) {
        const std::uint32_t a = address();
        // The erase must be aligned to its block and lie inside the program range. On a violation
        // no reply is sent.
        if (a % kEraseBlock != 0 || a < range.progStart || a + kEraseBlock - 1 > range.progEnd) {
            Violation("bootloader erase at " + Hex(a) + " outside the program range's 512-byte blocks");
        } else {
            std::fill(cpu1Flash_.begin() + a, cpu1Flash_.begin() + a + kEraseBlock, 0xFF);
            // Each write block inside the erased block is marked Erased, so it may be written
            // once.
            for (std::uint32_t b = a; b < a + kEraseBlock; b += kWriteBlock) cpu1Blocks_[b / kWriteBlock] = Block::Erased;
            o.reply = reply({cmd, count, 0, 0, 0, 0, 0, 0, 0, 0});
        }
    } else if (cmd == kBootCmdWrite && count == 2 && d.size() == 3 + kWriteBlock) {
        const std::uint32_t a = address();
        if (a % kWriteBlock != 0 || a < range.progStart || a + kWriteBlock - 1 > range.progEnd) {
            Violation("bootloader write at " + Hex(a) + " outside the program range's 128-byte blocks");
        } else if (cpu1Blocks_[a / kWriteBlock] != Block::Erased) {
            Violation("bootloader write at " + Hex(a) + " to a block that was not erased");
        } else {
            std::copy(d.begin() + 3, d.end(), cpu1Flash_.begin() + a);
            cpu1Blocks_[a / kWriteBlock] = Block::Written;
            // The reply echoes the low two address bytes.
            o.reply = reply({cmd, count, d[0], d[1]});
        }
    } else if (cmd == kBootCmdModeOff && count == 1 &&
               d == std::vector<std::uint8_t>{0xFF, 0x03, 0x00, 0x00}) {
        // Clears the boot flag at 0x0003FF: outside the program range on purpose.
        bootModeOff_ = true;
        o.reply = reply({cmd, count, 0});
    } else {
        Violation("bootloader command " + std::to_string(cmd) + " with count " + std::to_string(count) +
                  " and " + std::to_string(d.size()) + " data bytes");
    }
    return o;
}

// processors[0] is CPU-1, 1 is CPU-2 and 2 is the HMI. flashMatchesImage is set only when that
// processor has an image. Secondary model and version come from RegisterValue, so they match what
// an identify read would return, including the boot model and 0 for an absent processor.
void UnitModel::FillReport(UnitReport& report) const
{
    auto& c1 = report.processors[0];
    c1.name = "CPU-1";
    c1.model = opt_.cpu1.model;
    c1.version = cpu1Version_;
    c1.mode = cpu1Boot_ ? "bootloader" : "application";
    if (opt_.cpu1.image.size() == kImageSize) c1.flashMatchesImage = RangeEqual(cpu1Flash_, opt_.cpu1.image, opt_.cpu1);

    const Secondary* secondaries[] = {&cpu2_, &hmi_};
    for (std::size_t i = 0; i < 2; ++i) {
        const Secondary& s = *secondaries[i];
        auto& pr = report.processors[i + 1];
        pr.name = s.name;
        pr.model = *RegisterValue(i == 0 ? kRegCpu2Model : kRegHmiModel);
        pr.version = *RegisterValue(i == 0 ? kRegCpu2Model + 1 : kRegHmiModel + 1);
        pr.mode = !s.opt.present ? "absent" : s.inBoot ? "bootloader" : "application";
        if (s.opt.image.size() == kImageSize) pr.flashMatchesImage = RangeEqual(s.flash, s.opt.image, s.opt);
    }
    report.violations = violations_;
    report.observations = observations_;
    report.upgradeMode = upgradeMode_;
}

}  // namespace sim
