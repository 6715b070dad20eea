#include "firmware/package.h"

#include <QDir>
#include <QFile>

#include <mutex>
#include <utility>

// The shipped package lives in a static library; naming its initialiser here
// keeps the linker from dropping it. Must be called outside any namespace.
static void Init_Shipped_Package()
{
    Q_INIT_RESOURCE(package);
}

namespace firmware {
namespace {

QString& Default_Root_Storage()
{
    static QString root = QString::fromLatin1(kShipped_Package_Root);
    return root;
}

}  // namespace

Missing_Resource::Missing_Resource(const QString& name)
    : std::runtime_error("Resource " + name.toStdString() + " not found"), name_(name)
{
}

Package::Package() : Package(Default_Package_Root()) {}

Package::Package(QString root) : root_(std::move(root))
{
    static std::once_flag once;
    std::call_once(once, Init_Shipped_Package);
}

QString Package::Resolve(const QString& name) const
{
    const QDir dir(root_);
    // Sorted by name, so that a directory holding two spellings of one name
    // always resolves to the same file.
    const QStringList entries = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& entry : entries)
        if (entry.compare(name, Qt::CaseInsensitive) == 0) return dir.filePath(entry);
    throw Missing_Resource(name);
}

QByteArray Package::Read(const QString& name, qint64 max_bytes) const
{
    QFile file(Resolve(name));
    if (!file.open(QIODevice::ReadOnly)) throw Missing_Resource(name);
    return file.read(max_bytes);
}

QString Default_Package_Root()
{
    return Default_Root_Storage();
}

void Set_Default_Package_Root(const QString& root)
{
    Default_Root_Storage() = root;
}

std::uint16_t Load_Resource_Word(const Package& pkg, const QString& name)
{
    const QByteArray bytes = pkg.Read(name, 2);
    std::uint16_t value = 0;
    if (bytes.size() > 0) value = static_cast<std::uint8_t>(bytes[0]);
    if (bytes.size() > 1) value |= static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[1]) << 8);
    return value;
}

}  // namespace firmware
