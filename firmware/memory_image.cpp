/*
 * Fills a processor slot's memory image from the package and sets the slot's highest program
 * address from a table of processor types. Reading (Read_Image, which can throw) is kept apart
 * from storing (Store_Image), so Load_Binary_File changes the slot only once the read has
 * succeeded. Check_Slot guards every slot index.
 */
#include "firmware/memory_image.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace firmware {
namespace {

struct Processor_Type {
    std::uint16_t number;         // PROC_NUM_n of the package
    std::uint32_t max_prog_addr;  // its highest program address
};

// Example: processor number 4321 gives 0x1FFF. A number missing from the table leaves
// Max_Prog_Addr untouched.
constexpr std::array<Processor_Type, 5> kProcessor_Types = {{
    {2525, 0xBFFF},
    {2620, 0xFFFF},
    {4321, 0x1FFF},
    {4680, 0xFFFF},
    {6622, 0xFFFF},
}};

}  // namespace

void Check_Slot(int n)
{
    // Slots run from kCPU1 to kHMI, that is 1 to 3.
    if (n < kCPU1 || n > kHMI) throw std::out_of_range("processor slot " + std::to_string(n));
}

QString Image_Resource_Name(int n, std::int32_t kx)
{
    // Slot 2 with kx -1 gives "HFile_2"; model 6106 gives "HFile_6106".
    return QStringLiteral("HFile_") + QString::number(kx == -1 ? n : kx);
}

QByteArray Read_Image(const Package& pkg, int n, std::int32_t kx)
{
    // Capped at kImage_Size, so a longer resource is cut off.
    return pkg.Read(Image_Resource_Name(n, kx), kImage_Size);
}

void Store_Image(TPMem_Rec& m, const QByteArray& image)
{
    const auto size = std::min<std::size_t>(static_cast<std::size_t>(image.size()), kImage_Size);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.constData());
    std::copy_n(bytes, size, m.Image.begin());
    std::fill(m.Image.begin() + static_cast<std::ptrdiff_t>(size), m.Image.end(), std::uint8_t{0});
    // Every block is marked to be sent, whatever the image's length.
    m.Block_Flags.fill(true);
}

void Load_Binary_File(Slot_State& s, const Package& pkg, int n, std::int32_t kx)
{
    Check_Slot(n);
    const QByteArray image = Read_Image(pkg, n, kx);
    // The read comes first: a Missing_Resource leaves the slot's image and flags as they were.
    Store_Image(s.PMem_Store[static_cast<std::size_t>(n)], image);
}

void Set_Max_Prog_Addr(Slot_State& s, int n)
{
    Check_Slot(n);
    const auto slot = static_cast<std::size_t>(n);
    for (const auto& type : kProcessor_Types)
        if (type.number == s.Processor_Number[slot]) s.PMem_Store[slot].Max_Prog_Addr = type.max_prog_addr;
}

}  // namespace firmware
