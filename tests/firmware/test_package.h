#pragma once
// The committed package files, a writable copy of the shipped package in a
// temporary directory (for a package with one word changed or a resource
// missing), and views of a memory image.

#include "firmware/package.h"
#include "firmware/pmem_rec.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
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

inline QByteArray Image_Of(const firmware::TPMem_Rec& m)
{
    return QByteArray(reinterpret_cast<const char*>(m.Image.data()), static_cast<qsizetype>(m.Image.size()));
}

inline bool All_Flags(const firmware::TPMem_Rec& m, bool value)
{
    return std::all_of(m.Block_Flags.begin(), m.Block_Flags.end(), [&](bool f) { return f == value; });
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
    QString Root() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

}  // namespace testpkg
