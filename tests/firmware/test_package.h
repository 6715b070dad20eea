#pragma once
// A writable copy of the shipped firmware package in a temporary directory,
// for tests that need a package with one word changed or a resource missing.

#include "firmware/package.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>

namespace testpkg {

// The committed source files of the package.
inline QString Source_Dir()
{
    return QStringLiteral(ORVANE_SOURCE_DIR "/resources/package");
}

inline QByteArray Source_File(const QString& name)
{
    QFile f(QDir(Source_Dir()).filePath(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    return f.readAll();
}

inline QByteArray Word_Bytes(std::uint16_t value)
{
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    return QByteArray(bytes, 2);
}

class Test_Package {
public:
    Test_Package()
    {
        const QDir shipped(QString::fromLatin1(firmware::kShipped_Package_Root));
        firmware::Package init_resources(shipped.path());  // registers the shipped resources
        for (const QString& name : shipped.entryList(QDir::Files)) {
            QFile::copy(shipped.filePath(name), dir_.filePath(name));
            QFile::setPermissions(dir_.filePath(name), QFile::ReadOwner | QFile::WriteOwner);
        }
    }

    // Replaces (or adds) the resource `name` with `bytes`.
    void Put(const QString& name, const QByteArray& bytes)
    {
        QFile f(dir_.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    void Put_Word(const QString& name, std::uint16_t value) { Put(name, Word_Bytes(value)); }
    void Remove(const QString& name) { ASSERT_TRUE(QFile::remove(dir_.filePath(name))); }

    firmware::Package Package() const { return firmware::Package(dir_.path()); }

private:
    QTemporaryDir dir_;
};

}  // namespace testpkg
