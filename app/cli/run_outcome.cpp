/*
 * Turns what a run shows into its verdict. Is_Marked_Line judges one list line, and Upgrade_End
 * applies it to every caption and also requires the confirmed restart line. Check_End ranks what a
 * --check found. Verify compares slots 1 to 3 as read back against what was expected and names the
 * first that differs. None of the functions keeps state.
 */
#include "app/cli/run_outcome.h"

#include "app/cli/command_line.h"

#include <algorithm>

namespace outcome {

bool Is_Marked_Line(const QString& caption)
{
    // The verification line is judged by its whole text: only the exact "Done" ending passes, so
    // an ending such as "CPU-2 Not Responding" marks it.
    if (caption.startsWith(kVerifying)) return caption != kVerifying + QStringLiteral("Done");
    return caption.contains(QLatin1String("Error")) || caption.contains(QLatin1String("Data Corrupt")) ||
           caption.contains(QLatin1String("Not Responding"));
}

Run_End Upgrade_End(const QStringList& captions, bool leftOut)
{
    const bool marked = std::any_of(captions.begin(), captions.end(), Is_Marked_Line);
    // A marked line wins over everything, and a list that never shows the confirmed restart fails
    // even with no marked line.
    if (marked || !captions.contains(kRestart_Done)) return {cli::kExit_Upgrade_Failed, QStringLiteral("failed")};
    if (leftOut) return {cli::kExit_Left_Out, QStringLiteral("upgraded, a processor left out")};
    return {cli::kExit_Ok, QStringLiteral("upgraded")};
}

Run_End Check_End(bool wouldProgram, bool leftOut)
{
    if (wouldProgram) return {cli::kExit_Upgrade_Available, QStringLiteral("upgrade available")};
    if (leftOut) return {cli::kExit_Cannot_Upgrade, QStringLiteral("cannot upgrade")};
    return {cli::kExit_Ok, QStringLiteral("up to date")};
}

QString Slot_Name(int slot)
{
    static const char* const names[] = {"", "CPU-1", "CPU-2", "HMI"};
    return QLatin1String(names[slot >= 1 && slot <= 3 ? slot : 0]);
}

namespace {

QString Version(std::uint16_t hundredths)
{
    return QString::asprintf("v%d.%.2d", hundredths / 100, hundredths % 100);
}

}  // namespace

Verification Verify(const Slot_Reports& expected, const Slot_Reports& read)
{
    for (int slot = 1; slot <= 3; ++slot) {
        const Reported& want = expected[static_cast<std::size_t>(slot)];
        const Reported& got = read[static_cast<std::size_t>(slot)];
        if (want.Model == 0 || got == want) continue;
        if (got.Model == 0) return {false, Slot_Name(slot) + QStringLiteral(" Not Responding")};
        // The message gives only the expected version, not the expected model: want {5, 230}
        // against got {5, 229} in slot 2 gives "CPU-2 reports KX5 v2.29, expected v2.30".
        return {false, QStringLiteral("%1 reports KX%2 %3, expected %4")
                           .arg(Slot_Name(slot))
                           .arg(got.Model)
                           .arg(Version(got.Version), Version(want.Version))};
    }
    return {true, QStringLiteral("Done")};
}

}  // namespace outcome
