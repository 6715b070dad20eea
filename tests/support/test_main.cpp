// Every test binary runs inside a QApplication on Qt's offscreen platform, so
// that tests of the window, of posted events and of waits that process
// events need no display.
#include "tests/support/child_role.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (const QByteArray role = qgetenv(testsupport::kChild_Role_Variable); !role.isEmpty()) {
        const auto found = testsupport::Child_Roles().find(role.toStdString());
        if (found == testsupport::Child_Roles().end()) {
            std::fprintf(stderr, "no child role %s in this test program\n", role.constData());
            return 125;
        }
        return found->second(QCoreApplication::arguments().mid(1));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
