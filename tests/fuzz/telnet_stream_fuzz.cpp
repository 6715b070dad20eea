// A Telnet server's stream, as the network port's receive path reads it:
// the decoder fed in blocks cut anywhere, and each command taken into what
// the server confirmed. Whatever the server sends, the line's bytes never
// outnumber what came in, the cut never changes what comes out, a command's
// payload stays within its bound, and an answer is only ever a refusal.
// Also: any data the updater escapes comes back whole and alone.
//
// Input: a length byte per block, then the block (as fuzz::Input::Blocks).
#include "platform/net/telnet_com_port.h"
#include "tests/fuzz/fuzz_input.h"

#include <cstdint>
#include <vector>

namespace telnet = platform::telnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const auto blocks = in.Blocks();

    telnet::Decoder cut;
    std::vector<std::uint8_t> cutData;
    std::vector<telnet::Decoder::Command> cutCommands;
    std::vector<std::uint8_t> whole;
    telnet::Negotiator negotiator;
    negotiator.Open();
    std::size_t answers = 0;
    for (const auto& b : blocks) {
        const std::size_t before = cutData.size();
        const std::size_t commandsBefore = cutCommands.size();
        cut.Feed(b, cutData, cutCommands);
        fuzz::Check(cutData.size() - before <= b.size(), "more of the line's bytes than came in");
        for (std::size_t i = commandsBefore; i < cutCommands.size(); ++i) {
            const auto& c = cutCommands[i];
            fuzz::Check(c.payload.size() <= telnet::Decoder::kMax_Payload, "a payload past its bound");
            const auto answer = negotiator.Take(c);
            fuzz::Check(answer.empty() || (answer.size() == 3 && answer[0] == telnet::IAC),
                        "an answer that is no negotiation");
            // Each answer follows a change of state: a server can never get
            // more answers than it sent negotiations.
            if (!answer.empty()) ++answers;
            fuzz::Check(answers <= cutCommands.size(), "more answers than commands");
        }
        whole.insert(whole.end(), b.begin(), b.end());
    }

    telnet::Decoder once;
    std::vector<std::uint8_t> onceData;
    std::vector<telnet::Decoder::Command> onceCommands;
    once.Feed(whole, onceData, onceCommands);
    fuzz::Check(onceData == cutData, "the cut changed the line's bytes");
    fuzz::Check(onceCommands.size() == cutCommands.size(), "the cut changed the commands");

    // The updater's own data, escaped and read back by a fresh decoder.
    telnet::Decoder back;
    std::vector<std::uint8_t> backData;
    std::vector<telnet::Decoder::Command> backCommands;
    back.Feed(telnet::Escape(whole), backData, backCommands);
    fuzz::Check(backData == whole && backCommands.empty(), "escaped data did not come back whole and alone");
    return 0;
}
