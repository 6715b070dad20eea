#pragma once
// The progress list of the upgrade page, as the protocol and sequencer code
// sees it: it only ever appends lines and changes the last one. Each line
// has a caption and an optional progress bar (0..100 percent).
// The window implements it with a list widget; tests with a plain record.

#include <QString>

namespace platform {

class Progress_List {
public:
    virtual ~Progress_List() = default;

    virtual void Add_Item(const QString& caption) = 0;
    // Replaces the caption of the last line (no-op on an empty list).
    virtual void Mark_Last(const QString& caption) = 0;
    virtual void Show_Last_Bar(bool visible) = 0;
    virtual void Set_Last_Bar(double percent) = 0;
    virtual void Scroll_To_Last() = 0;
    virtual void Clear() = 0;

    virtual int Count() const = 0;
    virtual QString Caption(int index) const = 0;
};

}  // namespace platform
