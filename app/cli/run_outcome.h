#pragma once
// What a run's end means, decided from what the window shows and what the
// unit reported: kept apart from the window so that it can be tested alone.
//
// The Upgrade page's list is the record of a run: a step that fails marks
// its own line, and a run with a marked line has failed, whatever happened
// after it (a secondary given up still lets the unit restart).

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

namespace outcome {

// The list line of a confirmed restart, and the verification's line.
inline const QString kRestart_Done = QStringLiteral("Restarting System....Done");
inline const QString kVerifying = QStringLiteral("Verifying Versions......");

// True for a line that says its step failed ("...Error Detected", "...Data
// Corrupt", "... Not Responding. Upgrade Aborted", "Error detected.
// Terminating upgrade.", a verification that did not end "Done").
bool Is_Marked_Line(const QString& caption);

// The exit code and outcome of an upgrade that reached its end.
struct Run_End {
    int Code = 0;
    QString Outcome;
};
// `leftOut`: a processor too old for the package was not programmed.
Run_End Upgrade_End(const QStringList& captions, bool leftOut);
// --check: an upgrade is available (anything would be programmed), or a
// processor is too old for the package, or all is up to date.
Run_End Check_End(bool wouldProgram, bool leftOut);

// A processor's model and version (hundredths); model 0: it did not answer.
struct Reported {
    std::uint16_t Model = 0;
    std::uint16_t Version = 0;
    bool operator==(const Reported&) const = default;
};
// Indexed by slot 1..3 (CPU-1, CPU-2, HMI); slot 0 is unused. An expected
// entry with model 0 is a processor the product does not have.
using Slot_Reports = std::array<Reported, 4>;

// The verification line's ending once the processors have been read back:
// "Done" when each reports what it was to have, otherwise the first that
// does not: "<name> reports KX<m> v<x.yy>, expected v<x.yy>", or "<name> Not
// Responding" for one that said nothing.
struct Verification {
    bool Passed = false;
    QString Ending;
};
Verification Verify(const Slot_Reports& expected, const Slot_Reports& read);

// "CPU-1", "CPU-2", "HMI" for slots 1..3.
QString Slot_Name(int slot);

}  // namespace outcome
