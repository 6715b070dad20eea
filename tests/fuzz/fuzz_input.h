#pragma once
// Reading a fuzz input front to back, so that seed files can be written by
// hand from real frames: a few header bytes that shape the exchange, then
// the bytes the unit sends, cut into the blocks the receive thread would
// deliver. Reads past the end give zeros.
//
// Block layout: a length byte, then that many bytes (fewer at the end of the
// input), repeated until the input is used up.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

    std::uint8_t Byte() { return at_ < data_.size() ? data_[at_++] : 0; }
    std::uint16_t Word()
    {
        const std::uint8_t hi = Byte();
        return static_cast<std::uint16_t>((hi << 8) | Byte());
    }
    // Up to n bytes, fewer at the end of the input.
    std::span<const std::uint8_t> Take(std::size_t n)
    {
        const std::size_t k = n < Left() ? n : Left();
        const auto out = data_.subspan(at_, k);
        at_ += k;
        return out;
    }
    std::size_t Left() const { return data_.size() - at_; }

    // The rest of the input as blocks.
    std::vector<std::vector<std::uint8_t>> Blocks()
    {
        std::vector<std::vector<std::uint8_t>> blocks;
        while (Left() > 0) {
            const auto b = Take(Byte());
            blocks.emplace_back(b.begin(), b.end());
        }
        return blocks;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// The big-endian word at b[at], b[at + 1], as Modbus sends registers.
inline std::uint16_t WordAt(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// A broken invariant is a finding: libFuzzer keeps the input that caused it.
inline void Check(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// A buffer of exactly `size` bytes on the heap, so that AddressSanitizer
// reports the first byte written past it; every byte starts as `fill`.
template <typename T>
std::vector<T> Guarded(std::size_t size, T fill)
{
    std::vector<T> v(size, fill);
    v.shrink_to_fit();
    return v;
}

}  // namespace fuzz
