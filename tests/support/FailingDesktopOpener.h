#pragma once

// A desktop opener (xdg-open) that fails, as on a desktop with no browser set
// up: a script first on PATH while this lives, which notes each run and, as
// the real one does, names the address it could not open on its standard
// error. The process's own standard error (fd 2) is caught meanwhile, so that
// a test can check that no sign-in address reached it. PATH and fd 2 are
// given back when it ends.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

class FailingDesktopOpener {
public:
    FailingDesktopOpener()
    {
        const QString script = m_folder.filePath(QStringLiteral("xdg-open"));
        QFile file(script);
        if (file.open(QIODevice::WriteOnly)) {
            file.write("#!/bin/sh\n"
                       "echo run >> \"$(dirname \"$0\")/runs\"\n"
                       "echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                       "exit 3\n");
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        m_path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(m_folder.path()) + ':' + m_path);
        std::fflush(stderr);
        m_savedError = dup(2);
        const int caught = ::open(QFile::encodeName(m_folder.filePath(QStringLiteral("stderr"))).constData(),
            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (caught >= 0) {
            dup2(caught, 2);
            ::close(caught);
        }
    }
    ~FailingDesktopOpener() { giveBack(); }

    // Ends the catch of fd 2 and restores PATH (once); what was caught stays readable.
    void giveBack()
    {
        if (m_savedError < 0)
            return;
        std::fflush(stderr);
        dup2(m_savedError, 2);
        ::close(m_savedError);
        m_savedError = -1;
        qputenv("PATH", m_path);
    }

    QByteArray standardError() const
    {
        std::fflush(stderr);
        QFile file(m_folder.filePath(QStringLiteral("stderr")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    int runs() const
    {
        QFile file(m_folder.filePath(QStringLiteral("runs")));
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }

private:
    QTemporaryDir m_folder;
    QByteArray m_path;
    int m_savedError = -1;
};
