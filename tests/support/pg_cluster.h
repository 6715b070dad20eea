#pragma once
// A PostgreSQL cluster of the tests' own: made in a temporary folder owned by
// the postgres user (PostgreSQL refuses to run as root), on a free loopback
// port with a socket folder of its own, and removed with its folder when the
// object goes. Never the machine's own cluster: nothing here reads
// /etc/postgresql or port 5432.
//
// The administrator reaches it through its socket as "postgres" (trusted);
// anyone else over TCP with a password (SCRAM), or with TLS when the cluster
// was made with a certificate. The client side of the process (libpq's
// PGSYSCONFDIR, PGPASSFILE and HOME) points into the folder, so that
// ~/.pgpass, the service file and root.crt are the tests' own, and every
// child process started afterwards inherits that.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <random>

namespace testsupport {

inline const QString kPg_Bin = QStringLiteral("/usr/lib/postgresql/15/bin/");

class Pg_Cluster {
public:
    struct Options {
        bool tls = false;  // a CA and a server certificate for "localhost", made with openssl
    };

    Pg_Cluster() : Pg_Cluster(Options{}) {}
    explicit Pg_Cluster(Options options) : options_(options)
    {
        if (::geteuid() != 0) {
            error_ = QStringLiteral("the cluster's tests run as root (runuser starts it as postgres)");
            return;
        }
        if (!QFile::exists(kPg_Bin + QStringLiteral("initdb"))) {
            error_ = QStringLiteral("PostgreSQL 15 is not installed (scripts/deps.sh)");
            return;
        }
        dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/orvane-pg-XXXXXX"));
        root_ = dir_->path();
        QDir(root_).mkpath(QStringLiteral("sock"));
        QDir(root_).mkpath(QStringLiteral("client"));
        port_ = Free_Port();
        if (!Run(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("postgres:postgres"), root_})) return;
        // The folder's parents must let postgres through.
        QFile::setPermissions(root_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther | QFile::ExeGroup);
        if (!As_Postgres({kPg_Bin + QStringLiteral("initdb"), QStringLiteral("--nosync"), QStringLiteral("-U"),
                          QStringLiteral("postgres"), QStringLiteral("--auth-local=trust"),
                          QStringLiteral("--auth-host=scram-sha-256"), QStringLiteral("-D"), Data()}))
            return;
        // Commits stay synchronous: a case stops the server as a crash
        // would (immediately), and what was committed must be there after
        // (fsync off loses nothing while the machine itself stays up).
        QStringList conf{QStringLiteral("port = %1").arg(port_), QStringLiteral("listen_addresses = '127.0.0.1'"),
                         QStringLiteral("unix_socket_directories = '%1'").arg(Socket_Folder()),
                         QStringLiteral("fsync = off"),
                         QStringLiteral("full_page_writes = off"), QStringLiteral("max_connections = 40")};
        if (options_.tls) {
            if (!Make_Certificates()) return;
            conf << QStringLiteral("ssl = on") << QStringLiteral("ssl_cert_file = '%1/server.crt'").arg(root_)
                 << QStringLiteral("ssl_key_file = '%1/server.key'").arg(root_);
        }
        QFile f(Data() + QStringLiteral("/postgresql.auto.conf"));
        if (!f.open(QIODevice::Append)) {
            error_ = QStringLiteral("cannot write the cluster's settings");
            return;
        }
        f.write((conf.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        f.close();
        // Another cluster of a test running beside this one may have taken
        // the port between its choice and the start: another port then.
        for (int attempt = 0; !Start(); ++attempt) {
            if (attempt == 4) return;
            port_ = Free_Port();
            if (!Append_Setting(QStringLiteral("port = %1").arg(port_))) return;
        }
        // The client's files: no password in any connection string.
        qputenv("PGSYSCONFDIR", Client_Folder().toUtf8());
        qputenv("PGPASSFILE", (Client_Folder() + QStringLiteral("/pgpass")).toUtf8());
        qputenv("HOME", Client_Folder().toUtf8());
        qunsetenv("PGSERVICEFILE");
        qunsetenv("PGHOST");
        qunsetenv("PGPORT");
        qunsetenv("PGUSER");
        qunsetenv("PGDATABASE");
        ok_ = true;
    }

    ~Pg_Cluster()
    {
        if (dir_ && started_)
            As_Postgres({kPg_Bin + QStringLiteral("pg_ctl"), QStringLiteral("-D"), Data(), QStringLiteral("-m"),
                         QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")});
    }
    Pg_Cluster(const Pg_Cluster&) = delete;
    Pg_Cluster& operator=(const Pg_Cluster&) = delete;

    bool Ok() const { return ok_; }
    const QString& Error() const { return error_; }
    int Port() const { return port_; }
    QString Folder() const { return root_; }
    QString Client_Folder() const { return root_ + QStringLiteral("/client"); }
    QString Ca_File() const { return root_ + QStringLiteral("/ca.crt"); }

    // Stops the server (immediately, as a crash or a pulled cable would) and
    // starts it again on the same port.
    bool Stop()
    {
        started_ = !As_Postgres({kPg_Bin + QStringLiteral("pg_ctl"), QStringLiteral("-D"), Data(), QStringLiteral("-m"),
                                 QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")});
        return !started_;
    }
    bool Start()
    {
        started_ = As_Postgres({kPg_Bin + QStringLiteral("pg_ctl"), QStringLiteral("-D"), Data(), QStringLiteral("-l"),
                                root_ + QStringLiteral("/server.log"), QStringLiteral("-w"), QStringLiteral("-t"),
                                QStringLiteral("60"), QStringLiteral("start")});
        return started_;
    }

    // SQL as the administrator (psql through the socket); false with Error().
    bool Sql(const QString& database, const QString& sql, QString* out = nullptr)
    {
        return Psql(database, {QStringLiteral("-c"), sql}, out);
    }
    bool Sql_File(const QString& database, const QString& file) { return Psql(database, {QStringLiteral("-f"), file}); }

    // A database, and a login role for stations (a member of orvane_station
    // once the record's SQL file has made that role) whose password goes
    // into the tests' ~/.pgpass.
    bool Make_Database(const QString& name) { return Sql(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(name)); }
    bool Make_Login(const QString& role, const QString& password, const QString& inRole = {})
    {
        if (!Sql(QStringLiteral("postgres"), QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'%3")
                                                 .arg(role, password, inRole.isEmpty() ? QString() : QStringLiteral(" IN ROLE ") + inRole)))
            return false;
        return Add_Password(role, password);
    }
    // A line of ~/.pgpass: this role's password on this cluster (any host
    // name that leads here, any database), or on another port that leads
    // here (a proxy's).
    bool Add_Password(const QString& role, const QString& password, int port = 0)
    {
        if (port == 0) port = port_;
        QFile f(Client_Folder() + QStringLiteral("/pgpass"));
        if (!f.open(QIODevice::Append)) return false;
        f.write(QStringLiteral("*:%1:*:%2:%3\n").arg(port).arg(role, password).toUtf8());
        f.close();
        return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    // An entry of the service file (pg_service.conf in PGSYSCONFDIR).
    bool Add_Service(const QString& name, const QStringList& settings)
    {
        QFile f(Client_Folder() + QStringLiteral("/pg_service.conf"));
        if (!f.open(QIODevice::Append)) return false;
        f.write((QStringLiteral("[%1]\n").arg(name) + settings.join(QLatin1Char('\n')) + QStringLiteral("\n")).toUtf8());
        return true;
    }
    // How a station reaches the cluster over TCP (no password).
    QString Conninfo(const QString& role, const QString& database, const QString& host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("host=%1 port=%2 user=%3 dbname=%4 connect_timeout=10").arg(host).arg(port_).arg(role, database);
    }

private:
    QString Data() const { return root_ + QStringLiteral("/data"); }
    QString Socket_Folder() const { return root_ + QStringLiteral("/sock"); }

    // A free port below the kernel's ephemeral range (32768 on): a port
    // from that range, freed while a case stops its server, can be taken by
    // any client's connection (or another cluster's choice) before the
    // server starts again.
    static int Free_Port()
    {
        static std::mt19937 pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
        for (;;) {
            const int port = std::uniform_int_distribution<int>(20000, 32000)(pick);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (free) return port;
        }
    }

    bool Append_Setting(const QString& line)
    {
        QFile f(Data() + QStringLiteral("/postgresql.auto.conf"));
        return f.open(QIODevice::Append) && f.write((line + QLatin1Char('\n')).toUtf8()) > 0;
    }

    bool Psql(const QString& database, const QStringList& what, QString* out = nullptr)
    {
        QStringList args{QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"), QStringLiteral("-t"),
                         QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), Socket_Folder(),
                         QStringLiteral("-p"), QString::number(port_), QStringLiteral("-U"), QStringLiteral("postgres"),
                         QStringLiteral("-d"), database};
        return Run(kPg_Bin + QStringLiteral("psql"), args + what, out);
    }

    bool As_Postgres(const QStringList& command)
    {
        return Run(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} + command);
    }

    bool Run(const QString& program, const QStringList& args, QString* out = nullptr)
    {
        QProcess p;
        p.setWorkingDirectory(QDir::tempPath());
        p.start(program, args);
        if (!p.waitForFinished(90000)) {
            p.kill();
            p.waitForFinished();
            error_ = QStringLiteral("%1 did not end").arg(program);
            return false;
        }
        if (out != nullptr) *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            error_ = QStringLiteral("%1 %2: %3").arg(program, args.join(QLatin1Char(' ')), QString::fromUtf8(p.readAllStandardError()));
            return false;
        }
        return true;
    }

    // A CA, and a certificate it signed for "localhost", made now.
    bool Make_Certificates()
    {
        const QString r = root_;
        const auto ssl = [this](const QStringList& args) { return Run(QStringLiteral("openssl"), args); };
        const bool made =
            ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Orvane test CA", "-keyout",
                 r + "/ca.key", "-out", r + "/ca.crt"}) &&
            ssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", r + "/server.key", "-out",
                 r + "/server.csr"}) &&
            Write(r + "/san.ext", "subjectAltName=DNS:localhost\n") &&
            ssl({"x509", "-req", "-in", r + "/server.csr", "-CA", r + "/ca.crt", "-CAkey", r + "/ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", r + "/san.ext", "-out", r + "/server.crt"}) &&
            Run(QStringLiteral("chown"), {QStringLiteral("postgres:postgres"), r + "/server.key", r + "/server.crt"}) &&
            QFile::setPermissions(r + "/server.key", QFile::ReadOwner | QFile::WriteOwner);
        return made;
    }

    static bool Write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }

    Options options_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString root_;
    QString error_;
    int port_ = 0;
    bool ok_ = false;
    bool started_ = false;
};

}  // namespace testsupport
