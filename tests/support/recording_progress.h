#pragma once
// A progress list that keeps what it was told, for protocol tests without a
// window.

#include "platform/progress_list.h"

#include <QStringList>

#include <vector>

namespace testsupport {

class Recording_Progress : public platform::Progress_List {
public:
    void Add_Item(const QString& caption) override
    {
        lines.append(caption);
        bars.push_back({});
    }
    void Mark_Last(const QString& caption) override
    {
        if (!lines.isEmpty()) lines.last() = caption;
    }
    void Show_Last_Bar(bool visible) override
    {
        if (!bars.empty()) bars.back().visible = visible;
    }
    void Set_Last_Bar(double percent) override
    {
        if (!bars.empty()) bars.back().values.push_back(percent);
    }
    void Scroll_To_Last() override {}
    void Clear() override
    {
        lines.clear();
        bars.clear();
    }
    int Count() const override { return static_cast<int>(lines.size()); }
    QString Caption(int index) const override { return lines.value(index); }

    struct Bar {
        bool visible = false;
        std::vector<double> values;  // every value set, in order
    };
    QStringList lines;
    std::vector<Bar> bars;
};

}  // namespace testsupport
