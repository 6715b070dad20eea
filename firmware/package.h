#pragma once
// The firmware package: the named resources the updater carries inside itself
// (program images, 16-bit words, release-note texts).
//
// A package is a directory of files, one per resource, named as the resource.
// The shipped package is compiled into the program under kShipped_Package_Root
// (Qt resource system); tests and tools may point at another directory with
// the same layout. Names are looked up without regard to case, because the
// code asks for "HFile_2" and "VerText_6087" while the package stores
// "HFILE_2" and "VERTEXT_6087".

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <stdexcept>

namespace firmware {

inline constexpr const char* kShipped_Package_Root = ":/package";

// Raised when the package holds no resource of the asked name. Nothing is
// changed by the failing operation before it is raised.
class Missing_Resource : public std::runtime_error {
public:
    explicit Missing_Resource(const QString& name);
    // The name as asked for, e.g. "HFile_6106".
    const QString& Name() const { return name_; }

private:
    QString name_;
};

class Package {
public:
    // The package at `root` (a directory, or a resource path beginning ":/").
    // The default is Default_Package_Root().
    Package();
    explicit Package(QString root);

    const QString& Root() const { return root_; }

    // Path of the resource whose name equals `name` apart from letter case.
    // Throws Missing_Resource when there is none.
    QString Resolve(const QString& name) const;

    // Up to `max_bytes` bytes from the start of the resource (all of it when
    // it is shorter). Throws Missing_Resource.
    QByteArray Read(const QString& name, qint64 max_bytes) const;

private:
    QString root_;
};

// The root that a default-constructed Package uses: the shipped package,
// unless Set_Default_Package_Root has pointed it elsewhere. The updater itself
// never changes it; tests and tools use it to run the real start-up on a
// package of their own.
QString Default_Package_Root();
void Set_Default_Package_Root(const QString& root);

// The resource's first two bytes as a little-endian 16-bit value; bytes the
// resource does not have read as 0 (a one-byte resource gives that byte).
// Throws Missing_Resource.
std::uint16_t Load_Resource_Word(const Package& pkg, const QString& name);

}  // namespace firmware
