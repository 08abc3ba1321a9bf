/*
 * Lists V4L2 cameras from sysfs and finds out whether a process holds one open by comparing the
 * descriptor links under the proc root with the node's path. devices() reads on the calling
 * thread, while isInUse() hands the longer walk, anyProcessHolds(), to a worker and awaits its
 * answer. The three roots are set at construction and only read afterwards.
 */
#include "Platform/Camera/CameraProbe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

V4L2CameraProbe::V4L2CameraProbe(QString sysClassRoot, QString devRoot, QString procRoot)
    : m_sysClassRoot(std::move(sysClassRoot))
    , m_devRoot(std::move(devRoot))
    , m_procRoot(std::move(procRoot))
{
}

QList<CameraDevice> V4L2CameraProbe::devices() const
{
    static const QRegularExpression nodeName(QStringLiteral("^video(\\d+)$"));
    QList<std::pair<int, CameraDevice>> found;
    const QStringList entries = QDir(m_sysClassRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString& entry : entries) {
        const auto match = nodeName.match(entry);
        // The pattern is anchored at both ends, so an entry such as "v4l-subdev0" is passed over.
        if (!match.hasMatch())
            continue;
        CameraDevice device;
        device.node = m_devRoot + QLatin1Char('/') + entry;
        QFile nameFile(m_sysClassRoot + QLatin1Char('/') + entry + QStringLiteral("/name"));
        if (nameFile.open(QIODevice::ReadOnly))
            device.name = QString::fromUtf8(nameFile.readAll()).trimmed();
        // Covers a name file that cannot be opened as well as one that holds only white space.
        if (device.name.isEmpty())
            device.name = QStringLiteral("unknown");
        // The number is kept for sorting: as text, "video10" would come before "video2".
        found.append({match.captured(1).toInt(), device});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<CameraDevice> result;
    for (const auto& entry : found)
        result.append(entry.second);
    return result;
}

QCoro::Task<bool> V4L2CameraProbe::isInUse(QString node) const
{
    if (node.isEmpty())
        co_return false;
    // A named future: g++ 12 mishandles awaited temporaries with non-trivial members.
    QFuture<bool> walk = QtConcurrent::run(&V4L2CameraProbe::anyProcessHolds, m_procRoot, node);
    // The worker runs a static function on its own copies of the strings, so it needs nothing from
    // the probe.
    co_return co_await walk;
}

bool V4L2CameraProbe::anyProcessHolds(const QString& procRoot, const QString& node)
{
    if (node.isEmpty())
        return false;
    // Descriptors of other users' processes are unreadable: those count as not
    // holding the node, which is the best this side of the kernel can tell.
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    const QStringList processes = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : processes) {
        // Leaves out entries that are not processes, such as "self" or "sys".
        if (!digits.match(pid).hasMatch())
            continue;
        const QString fdDir = procRoot + QLatin1Char('/') + pid + QStringLiteral("/fd");
        // QDir::System is needed because a link to a device node counts as neither file nor
        // directory and would be left out.
        const QStringList fds = QDir(fdDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& fd : fds) {
            // The texts must match exactly: the link names the resolved path, so pass
            // "/dev/video0" and not a symlink to it.
            if (QFileInfo(fdDir + QLatin1Char('/') + fd).symLinkTarget() == node)
                return true;
        }
    }
    return false;
}
