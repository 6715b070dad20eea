#pragma once
// How firmware versions and model numbers read on the window's labels.
//
// Every label that shows a version uses Version_Text, so that labels which
// the window compares with each other (current against new version) are
// written the same way.

#include <QLocale>
#include <QString>

#include <cstdint>

namespace firmware {

// Label colours as 24-bit window colour values (red in the low byte).
using TColor = std::uint32_t;
inline constexpr TColor clSilver = 0xC0C0C0;  // neutral text
inline constexpr TColor clRed = 0x0000FF;     // the version that will be installed

// A blank, "v" and the version (hundredths) with two decimals and the
// locale's decimal separator: 230 gives " v2.30" (" v2,30" in a locale with a
// decimal comma). Digits are always 0-9.
QString Version_Text(std::uint16_t version, const QLocale& locale = QLocale::system());

// The letter appended to the package version in the title: none for a
// package revision index of 0 or 1, "b" for 2, "c" for 3 and so on.
QString Revision_Letter(std::uint16_t ext_proc_rev);

// "KX", the model number in decimal and the version text: KX6100 v2.30.
QString New_Version_Text(std::uint16_t kx, std::uint16_t version,
                         const QLocale& locale = QLocale::system());

// Colour of a new-version label next to the current-version label of the
// same processor: silver when both read the same apart from letter case (the
// unit already runs it), red otherwise.
TColor New_Version_Colour(const QString& new_text, const QString& current_text);

}  // namespace firmware
