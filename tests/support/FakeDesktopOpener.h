#pragma once

// A desktop opener (xdg-open) of a chosen behaviour: a script first on PATH
// while this lives, which notes each address it is given and, as the real
// one does, names the address on its standard error. It opens (exits 0),
// fails (exits 3, as on a desktop with nothing set up for the address), or
// hangs (keeps running until this ends or release() is called). The
// process's own standard error (fd 2) is caught meanwhile, so that a test can
// check that no address or text reached it. PATH and fd 2 are given back
// when it ends, after every hanging run has ended.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

class FakeDesktopOpener {
public:
    enum class Behaviour { opens, fails, hangs };

    explicit FakeDesktopOpener(Behaviour behaviour = Behaviour::fails)
    {
        const QString script = m_folder.filePath(QStringLiteral("xdg-open"));
        m_hangs = behaviour == Behaviour::hangs;
        QByteArray ending;
        switch (behaviour) {
        case Behaviour::opens: ending = "exit 0\n"; break;
        case Behaviour::fails: ending = "exit 3\n"; break;
        case Behaviour::hangs:
            ending = "while [ -e \"$dir/hold\" ]; do sleep 0.05; done\n"
                     "echo ended >> \"$dir/ended\"\n"
                     "exit 0\n";
            QFile hold(m_folder.filePath(QStringLiteral("hold")));
            if (hold.open(QIODevice::WriteOnly))
                hold.close();
            break;
        }
        QFile file(script);
        if (file.open(QIODevice::WriteOnly)) {
            file.write("#!/bin/sh\n"
                       "dir=\"$(dirname \"$0\")\"\n"
                       "printf '%s\\n' \"$1\" >> \"$dir/addresses\"\n"
                       "echo run >> \"$dir/runs\"\n"
                       "echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                + ending);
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
    ~FakeDesktopOpener()
    {
        release();
        // Hanging runs end, and the opener's objects with them, before the
        // folder goes.
        QDeadlineTimer deadline(10'000);
        while (m_hangs && lineCount(QStringLiteral("ended")) < runs() && !deadline.hasExpired())
            QThread::msleep(10);
        // Their exits are seen, and their process objects let go.
        for (int i = 0; i < (m_hangs ? 20 : 1); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (m_hangs)
                QThread::msleep(10);
        }
        giveBack();
    }

    // Lets the hanging runs end.
    void release() { QFile::remove(m_folder.filePath(QStringLiteral("hold"))); }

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

    int runs() const { return lineCount(QStringLiteral("runs")); }

    // The address of each run, in order.
    QList<QUrl> addresses() const
    {
        QFile file(m_folder.filePath(QStringLiteral("addresses")));
        QList<QUrl> result;
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    result.append(QUrl::fromEncoded(line));
        return result;
    }

private:
    int lineCount(const QString& name) const
    {
        QFile file(m_folder.filePath(name));
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }

    QTemporaryDir m_folder;
    QByteArray m_path;
    int m_savedError = -1;
    bool m_hangs = false;
};
