#pragma once
// What a program or a piece of code wrote to a stream, read back once it is
// done: a temporary file to hand over as the stream, or, as a guard, put in
// place of standard output or error (descriptor 1 or 2) for its lifetime.
#include <QByteArray>
#include <QString>

#include <unistd.h>

#include <cstdio>

namespace testsupport {

class Captured {
public:
    Captured() : file_(std::tmpfile()) {}
    // Descriptor `fd` writes into the capture until it goes.
    explicit Captured(int fd) : Captured()
    {
        std::fflush(nullptr);
        redirected_ = fd;
        saved_ = ::dup(fd);
        ::dup2(::fileno(file_), fd);
    }
    ~Captured()
    {
        Restore();
        std::fclose(file_);
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    std::FILE* File() const { return file_; }
    // Everything written so far.
    QString Text() const
    {
        std::fflush(nullptr);
        std::rewind(file_);
        QByteArray all;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) all.append(buf, static_cast<qsizetype>(n));
        std::fseek(file_, 0, SEEK_END);
        return QString::fromLocal8Bit(all);
    }
    // The stream goes back to where it wrote before.
    void Restore()
    {
        if (redirected_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_, redirected_);
        ::close(saved_);
        redirected_ = -1;
    }

private:
    std::FILE* file_;
    int redirected_ = -1;
    int saved_ = -1;
};

}  // namespace testsupport
