/*
 * Renders a finished UnitReport as text. ToJson writes the processors, request counts per kind,
 * counters, violation and observation lists and the time floor as one JSON object. The local
 * helpers Quoted, Ms and List keep strings, milliseconds and arrays in one format. Taken_Text
 * writes the recorded requests, one line each, for replay.
 */
#include "sim/unit_report.h"

#include <cstdio>

namespace sim {
namespace {

std::string Quoted(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // The cast to unsigned char keeps bytes from 0x80 up, which are negative where char is
            // signed, from being taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Fixed three decimals, so 1.8034 becomes "1.803"; every time in the JSON and the taken lines uses
// it.
std::string Ms(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// The separator goes only before the second and later items, so an empty list gives "[]".
std::string List(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + Quoted(items[i]);
    return out + "]";
}

}  // namespace

// The floor's total is the plain sum of its twelve items.
double ProtocolFloor::TotalMs() const
{
    return requestWireMs + replyWireMs + processingMs + readIntervalMs + upgradeModeWaitMs +
           restartWaitMs + resetWaitMs + bootPollWaitMs + streamStartWaitMs + timeoutMs + adapterMs + unitLateMs;
}

std::string ToJson(const UnitReport& r)
{
    std::string j = "{\n  \"processors\": [";
    for (std::size_t i = 0; i < r.processors.size(); ++i) {
        const auto& p = r.processors[i];
        j += std::string(i ? "," : "") + "\n    {\"slot\": " + std::to_string(i + 1) +
             ", \"name\": " + Quoted(p.name) + ", \"model\": " + std::to_string(p.model) +
             ", \"version\": " + std::to_string(p.version) + ", \"mode\": " + Quoted(p.mode) +
             ", \"flashMatchesImage\": " +
             (p.flashMatchesImage ? (*p.flashMatchesImage ? "true" : "false") : "null") + "}";
    }
    j += "\n  ],\n  \"requests\": {";
    // Keys are the names of RequestKind values 0 up to kRequestKindCount - 1, in that order, with
    // the count stored at the same index.
    for (std::size_t i = 0; i < kRequestKindCount; ++i)
        j += std::string(i ? ", " : "") + Quoted(std::string(KindName(static_cast<RequestKind>(i)))) +
             ": " + std::to_string(r.requests[i]);
    j += "},\n";
    j += "  \"unanswered\": " + std::to_string(r.unanswered) + ",\n";
    j += "  \"badFrames\": " + std::to_string(r.badFrames) + ",\n";
    j += "  \"noiseBytes\": " + std::to_string(r.noiseBytes) + ",\n";
    j += "  \"lostReplyBytes\": " + std::to_string(r.lostReplyBytes) + ",\n";
    j += "  \"violations\": " + List(r.violations) + ",\n";
    j += "  \"observations\": " + List(r.observations) + ",\n";
    j += std::string("  \"upgradeMode\": ") + (r.upgradeMode ? "true" : "false") + ",\n";
    j += std::string("  \"unplugged\": ") + (r.unplugged ? "true" : "false") + ",\n";
    const auto& f = r.floor;
    j += "  \"floor\": {\"requestWireMs\": " + Ms(f.requestWireMs) +
         ", \"replyWireMs\": " + Ms(f.replyWireMs) + ", \"processingMs\": " + Ms(f.processingMs) +
         ", \"readIntervalMs\": " + Ms(f.readIntervalMs) +
         ", \"upgradeModeWaitMs\": " + Ms(f.upgradeModeWaitMs) +
         ", \"restartWaitMs\": " + Ms(f.restartWaitMs) + ", \"resetWaitMs\": " + Ms(f.resetWaitMs) +
         ", \"bootPollWaitMs\": " + Ms(f.bootPollWaitMs) +
         ", \"streamStartWaitMs\": " + Ms(f.streamStartWaitMs) +
         ", \"timeoutMs\": " + Ms(f.timeoutMs) + ", \"adapterMs\": " + Ms(f.adapterMs) +
         ", \"unitLateMs\": " + Ms(f.unitLateMs) + ", \"totalMs\": " + Ms(f.TotalMs()) + "}\n}\n";
    return j;
}

std::string Taken_Text(const std::vector<Taken_Request>& taken)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const Taken_Request& t : taken) {
        out += Ms(t.pauseMs) + ' ';
        // Each byte becomes two uppercase hex digits, high nibble first; 0x17 gives "17".
        for (const std::uint8_t b : t.wire) {
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
        out += ' ' + std::to_string(t.replyBytes) + '\n';
    }
    return out;
}

}  // namespace sim
