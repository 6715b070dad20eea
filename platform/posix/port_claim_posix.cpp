#include "platform/port_claim.h"

#include <grp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace platform {
namespace {

// ---- Who may open the device, judged as the kernel judges an open for
// reading and writing (generic_permission and posix_acl_permission).

enum Acl_Tag : std::uint16_t {
    kUser_Obj = 0x01,
    kUser = 0x02,
    kGroup_Obj = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOther = 0x20,
};
constexpr std::uint16_t kRead_Write = 04 | 02;

struct Acl_Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;  // the user or group of a kUser or kGroup entry
};

struct Device_Access {
    uid_t owner;
    gid_t group;
    // The access ACL in the kernel's order (owner, users, owning group,
    // groups, mask, others); made of the mode's three classes where the
    // device has none.
    std::vector<Acl_Entry> acl;
};

std::uint32_t Little_Endian(const unsigned char* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

// The access ACL as the kernel hands it out in the extended attribute: a
// little-endian version (2), then per entry its tag, permissions and id.
// udev gives the desk user a device this way (uaccess). Empty when the
// device has none or it cannot be read.
std::vector<Acl_Entry> Read_Acl(const std::string& path)
{
    static constexpr const char* kAttribute = "system.posix_acl_access";
    std::vector<unsigned char> value;
    for (int tries = 0; tries < 3 && value.empty(); ++tries) {
        const ssize_t size = ::getxattr(path.c_str(), kAttribute, nullptr, 0);
        if (size <= 0) return {};
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::getxattr(path.c_str(), kAttribute, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            if (value.empty()) return {};
        } else {
            if (errno != ERANGE) return {};  // ERANGE: it grew between the two calls
            value.clear();
        }
    }
    constexpr std::size_t kHeader = 4, kEntry = 8;
    if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0 || Little_Endian(value.data(), 4) != 2)
        return {};
    std::vector<Acl_Entry> acl;
    for (std::size_t at = kHeader; at < value.size(); at += kEntry) {
        acl.push_back({static_cast<std::uint16_t>(Little_Endian(&value[at], 2)),
                       static_cast<std::uint16_t>(Little_Endian(&value[at + 2], 2)), Little_Endian(&value[at + 4], 4)});
    }
    return acl;
}

Device_Access Access_Of(const std::string& path, const struct stat& st)
{
    Device_Access access{st.st_uid, st.st_gid, Read_Acl(path)};
    if (access.acl.empty()) {
        const auto bits = [&](int shift) { return static_cast<std::uint16_t>((st.st_mode >> shift) & 07); };
        access.acl = {{kUser_Obj, bits(6), 0}, {kGroup_Obj, bits(3), 0}, {kOther, bits(0), 0}};
    }
    return access;
}

// A holder's user: its groups are the user's in the user database, looked
// up only when an entry asks.
class User {
public:
    explicit User(uid_t uid) : uid_(uid) {}
    uid_t Id() const { return uid_; }
    bool In_Group(gid_t group)
    {
        if (!looked_up_) {
            groups_ = Groups_Of(uid_);
            looked_up_ = true;
        }
        for (const gid_t g : groups_) {
            if (g == group) return true;
        }
        return false;
    }

private:
    static std::vector<gid_t> Groups_Of(uid_t uid)
    {
        std::vector<char> buffer(4096);
        passwd entry{};
        passwd* found = nullptr;
        int error = 0;
        while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
               buffer.size() < (1u << 20))
            buffer.resize(buffer.size() * 2);
        if (error != 0 || found == nullptr) return {};  // a user nobody lists is in no group
        std::vector<gid_t> groups(32);
        for (int tries = 0; tries < 4; ++tries) {
            int count = static_cast<int>(groups.size());
            if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
                groups.resize(static_cast<std::size_t>(count));
                return groups;
            }
            groups.resize(static_cast<std::size_t>(count) > groups.size() ? static_cast<std::size_t>(count)
                                                                          : groups.size() * 2);
        }
        return {entry.pw_gid};
    }

    // A plain flag beside the list rather than an optional list: GCC 12 at
    // -O3 reads the optional's destructor as using an uninitialised vector.
    uid_t uid_;
    bool looked_up_ = false;
    std::vector<gid_t> groups_;
};

bool Grants(std::uint16_t perm)
{
    return (perm & kRead_Write) == kRead_Write;
}

// A named user's or a group's entry counts only as far as the mask lets it.
bool Grants_Masked(const std::vector<Acl_Entry>& acl, std::size_t entry)
{
    for (std::size_t i = entry + 1; i < acl.size(); ++i) {
        if (acl[i].tag == kMask) return Grants(acl[entry].perm & acl[i].perm);
    }
    return Grants(acl[entry].perm);
}

bool May_Open(const Device_Access& device, User& user)
{
    if (user.Id() == 0) return true;  // root opens anything
    bool inAGroup = false;
    for (std::size_t i = 0; i < device.acl.size(); ++i) {
        const Acl_Entry& e = device.acl[i];
        switch (e.tag) {
        case kUser_Obj:
            if (user.Id() == device.owner) return Grants(e.perm);  // the owner's entry alone, even if a group would do
            break;
        case kUser:
            if (user.Id() == e.id) return Grants_Masked(device.acl, i);
            break;
        case kGroup_Obj:
        case kGroup:
            if (user.In_Group(e.tag == kGroup_Obj ? device.group : e.id)) {
                inAGroup = true;
                if (Grants(e.perm)) return Grants_Masked(device.acl, i);
            }
            break;
        case kOther:
            return !inAGroup && Grants(e.perm);  // a user in a group the device names is not one of the others
        default:
            break;  // the mask: read by the entries above
        }
    }
    return false;
}

// ---- The names bound below a claim's name, and their owners.

// A socket's one owner: closed with it unless handed on.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept
    {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Socket()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int Fd() const { return fd_; }
    int Hand_On() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

struct Bound_Name {
    std::string name;          // without the abstract namespace's zero byte
    std::optional<uid_t> uid;  // the socket's owner; unknown before Linux 5.3
    ino_t inode;
};

bool Below(const std::string& name, const std::string& claim)
{
    return name == claim || (name.size() > claim.size() && name.compare(0, claim.size(), claim) == 0 &&
                             name[claim.size()] == '/');
}

// Every stream socket bound to the claim's name or a name below it, as the
// kernel's socket diagnostics list them: bound and listening alike (an older
// updater only binds), each with its owner, without a word to the holder.
// nullopt when the list cannot be had (no sock_diag in this kernel, or a
// sandbox that refuses it).
std::optional<std::vector<Bound_Name>> Bound_Below(const std::string& claim)
{
    const Socket diagnostics(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diagnostics.Fd() < 0) return std::nullopt;
    struct Request {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = AF_UNIX;
    // Bound but unconnected, or listening: a connection's sockets carry its
    // listener's name, and one not yet accepted belongs to root.
    request.body.udiag_states = (1u << TCP_CLOSE) | (1u << TCP_LISTEN);
    request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diagnostics.Fd(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return std::nullopt;

    // Netlink's messages and their attributes each begin at a multiple of 4.
    const auto align = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    std::vector<Bound_Name> found;
    std::vector<unsigned char> buffer(65536);
    bool done = false, failed = false;
    while (!done && !failed) {
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(diagnostics.Fd(), &message, 0);  // the kernel writes the list as it is read
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || (message.msg_flags & MSG_TRUNC) != 0) {
            failed = true;
            break;
        }
        const auto end = static_cast<std::size_t>(got);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= end && !done && !failed;) {
            nlmsghdr header{};
            std::memcpy(&header, &buffer[at], sizeof header);
            if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > end) {
                failed = true;
                break;
            }
            const std::size_t body = at + align(sizeof header), next = at + align(header.nlmsg_len);
            at = next;
            if (header.nlmsg_seq != request.header.nlmsg_seq) continue;
            if (header.nlmsg_type == NLMSG_DONE) {
                done = true;
            } else if (header.nlmsg_type == NLMSG_ERROR || body + sizeof(unix_diag_msg) > next) {
                failed = true;
            } else if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                unix_diag_msg socketFound{};
                std::memcpy(&socketFound, &buffer[body], sizeof socketFound);
                if (socketFound.udiag_type != SOCK_STREAM) continue;
                Bound_Name bound{{}, std::nullopt, socketFound.udiag_ino};
                bool abstract = false;
                const std::size_t attributesEnd = std::min(next, end);
                for (std::size_t a = body + align(sizeof socketFound); a + sizeof(rtattr) <= attributesEnd;) {
                    rtattr attribute{};
                    std::memcpy(&attribute, &buffer[a], sizeof attribute);
                    if (attribute.rta_len < sizeof attribute || a + attribute.rta_len > attributesEnd) break;
                    const unsigned char* data = &buffer[a + align(sizeof attribute)];
                    const std::size_t size = attribute.rta_len - align(sizeof attribute);
                    if (attribute.rta_type == UNIX_DIAG_NAME && size > 0 && data[0] == '\0') {
                        abstract = true;
                        bound.name.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
                    } else if (attribute.rta_type == UNIX_DIAG_UID && size >= sizeof(std::uint32_t)) {
                        std::uint32_t uid = 0;
                        std::memcpy(&uid, data, sizeof uid);
                        bound.uid = uid;
                    }
                    a += align(attribute.rta_len);
                }
                if (abstract && Below(bound.name, claim)) found.push_back(std::move(bound));
            }
        }
    }
    if (failed) return std::nullopt;
    return found;
}

// Whether one of `names` (all but the socket `own`; only `claim` itself when
// `plainOnly`) is held by a user who may open the device. An owner the
// kernel does not report counts, as every holder did before owners could be
// read.
bool Held_By_One_Who_May_Open(const std::vector<Bound_Name>& names, ino_t own, const std::string& claim,
                              bool plainOnly, const Device_Access& device)
{
    std::map<uid_t, bool> judged;
    for (const Bound_Name& bound : names) {
        if (bound.inode == own || (plainOnly && bound.name != claim)) continue;
        if (!bound.uid) return true;
        auto verdict = judged.find(*bound.uid);
        if (verdict == judged.end()) {
            User user(*bound.uid);
            verdict = judged.emplace(*bound.uid, May_Open(device, user)).first;
        }
        if (verdict->second) return true;
    }
    return false;
}

// ---- The socket that holds a name.

struct Bound {
    Socket socket;
    int error = 0;
};

// Binds the abstract name and listens on it, so that `ss -xlp` shows the
// holder and a program that connects can ask who it is (SO_PEERCRED). Nobody
// has to: the names' owners are read without a connection.
Bound Bind_And_Listen(const std::string& name)
{
    // The abstract namespace: sun_path begins with a zero byte, and the name
    // is the bytes after it, no terminator.
    sockaddr_un address{};
    if (name.size() + 1 > sizeof address.sun_path) return {Socket(), ENAMETOOLONG};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.Fd() < 0) return {Socket(), errno};
    if (::bind(socket.Fd(), reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(socket.Fd(), 4) != 0)
        return {Socket(), errno};
    return {std::move(socket), 0};
}

ino_t Inode_Of(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A name below the claim's that nobody can have taken first: 64 random bits.
std::optional<std::string> Name_Of_Our_Own(const std::string& claim)
{
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        return std::nullopt;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
    return claim + "/" + suffix;
}

// Claims the device under its name `claim`, or under a name of our own
// below it when that is held by someone who may not open the device; `fd`
// is the socket holding it when Ours.
Claim_Result Claim_Device(const std::string& claim, const Device_Access& device, int& fd)
{
    Bound bound = Bind_And_Listen(claim);
    const bool plain = bound.socket.Fd() >= 0;
    if (!plain) {
        if (bound.error != EADDRINUSE) return Claim_Result::Cannot_Claim;
        // Who holds the name? Without the list, whoever does, as always.
        const auto holders = Bound_Below(claim);
        if (!holders || Held_By_One_Who_May_Open(*holders, 0, claim, true, device)) return Claim_Result::In_Use;
        // Held by someone who may not open the device (or given up just
        // now): a name of our own below it.
        for (int tries = 0; tries < 4 && bound.socket.Fd() < 0; ++tries) {
            const auto ours = Name_Of_Our_Own(claim);
            if (!ours) return Claim_Result::Cannot_Claim;
            bound = Bind_And_Listen(*ours);
            if (bound.socket.Fd() < 0 && bound.error != EADDRINUSE) return Claim_Result::Cannot_Claim;
        }
        if (bound.socket.Fd() < 0) return Claim_Result::Cannot_Claim;
    }

    // Ours is bound: now anyone else who may open the device and holds one
    // of its names. Of two runs that both got this far, the one that looks
    // later sees the other, so never both keep theirs.
    const auto names = Bound_Below(claim);
    if (!names && !plain) return Claim_Result::Cannot_Claim;
    // With no list at all, nobody on this computer can hold a name below the
    // plain one (taking one needs the list), so the plain name is claim
    // enough, as it always was.
    if (names && Held_By_One_Who_May_Open(*names, Inode_Of(bound.socket.Fd()), claim, false, device))
        return Claim_Result::In_Use;
    fd = bound.socket.Hand_On();
    return Claim_Result::Ours;
}

}  // namespace

std::string Port_Claim::Name_Of(unsigned major, unsigned minor)
{
    return "orvane-updater/" + std::to_string(major) + ":" + std::to_string(minor);
}

Claim_Result Port_Claim::Take(const std::string& devicePath)
{
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return Claim_Result::Ours;
    const std::string claim = Name_Of(major(st.st_rdev), minor(st.st_rdev));
    if (fd_ >= 0 && family_ == claim) return Claim_Result::Ours;
    Release();
    const Claim_Result result = Claim_Device(claim, Access_Of(devicePath, st), fd_);
    if (result == Claim_Result::Ours) family_ = claim;
    return result;
}

Claim_Result Port_Claim::Take_Network(const std::string& address)
{
    return Take_Name("orvane-updater/net/" + address);
}

// A name nothing can judge its holder by: whoever has it, has it.
Claim_Result Port_Claim::Take_Name(const std::string& name)
{
    if (fd_ >= 0 && family_ == name) return Claim_Result::Ours;
    Release();
    Bound bound = Bind_And_Listen(name);
    if (bound.socket.Fd() < 0) return bound.error == EADDRINUSE ? Claim_Result::In_Use : Claim_Result::Cannot_Claim;
    fd_ = bound.socket.Hand_On();
    family_ = name;
    return Claim_Result::Ours;
}

bool Port_Claim::Held() const
{
    return fd_ >= 0;
}

void Port_Claim::Release()
{
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    family_.clear();
}

}  // namespace platform
