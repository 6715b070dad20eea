#pragma once
// Runs a test's action on the window's thread just before each step message
// of one kind reaches the window: the moment a step starts, with nothing of
// it done yet.
#include "app/window/main_window.h"

#include <QEvent>
#include <QObject>

#include <functional>
#include <utility>

namespace testsupport {

class Step_Watch : public QObject {
public:
    Step_Watch(QObject& window, int message, std::function<void()> before)
        : type_(TStep_Event::Type_Of(message)), before_(std::move(before))
    {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == type_) before_();
        return false;
    }

private:
    QEvent::Type type_;
    std::function<void()> before_;
};

}  // namespace testsupport
