#pragma once
// Filling a processor slot's memory image from the package.

#include "firmware/package.h"
#include "firmware/slot_state.h"

#include <QByteArray>

#include <cstdint>

namespace firmware {

// Name of the image resource: "HFile_" and the slot number when kx is -1
// (the CPU-2 and HMI images), else "HFile_" and the model number (one CPU-1
// image per product variant).
QString Image_Resource_Name(int n, std::int32_t kx);

// The image bytes for Load_Binary_File(n, kx), read without touching any
// slot. Throws Missing_Resource.
QByteArray Read_Image(const Package& pkg, int n, std::int32_t kx);

// Copies `image` into the slot's Image from address 0 and marks every block
// to be sent. An image shorter than 64 KiB leaves zeros above its end, never
// the bytes of an earlier image.
void Store_Image(TPMem_Rec& m, const QByteArray& image);

// Loads the image of slot `n` (1..3), see Image_Resource_Name, and sets all
// 512 block flags. A missing resource throws Missing_Resource before the
// slot's image or flags change.
void Load_Binary_File(Slot_State& s, const Package& pkg, int n, std::int32_t kx);

// Sets PMem_Store[n].Max_Prog_Addr from Processor_Number[n]; an unknown
// processor type leaves it as it was.
void Set_Max_Prog_Addr(Slot_State& s, int n);

// Throws std::out_of_range unless 1 <= n <= 3.
void Check_Slot(int n);

}  // namespace firmware
