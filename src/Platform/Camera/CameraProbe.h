#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

// Video capture devices and whether one of them is in use. On Linux a camera is
// a V4L2 device node (/dev/videoN) listed in sysfs; it is in use while some
// process holds the node open. Every read degrades to a neutral answer: no
// devices, or not in use when it cannot tell.
struct CameraDevice {
    QString node; // the device node path, "/dev/video0"
    QString name; // the driver's name for it, "unknown" when unreadable
};

class CameraProbe {
public:
    virtual ~CameraProbe() = default;
    // In the order of their node numbers. A short read of sysfs.
    virtual QList<CameraDevice> devices() const = 0;
    // Whether any process holds the node open; false when it cannot tell.
    // The answer may take long to find (every open descriptor of the system
    // is looked at), so it never holds the caller's thread: it resolves on the
    // caller's thread once a worker has it. The task does not refer to the
    // probe after it has started.
    virtual QCoro::Task<bool> isInUse(QString node) const = 0;
};

class V4L2CameraProbe final : public CameraProbe {
public:
    // The roots are parameters for tests; the defaults are the system's.
    explicit V4L2CameraProbe(QString sysClassRoot = QStringLiteral("/sys/class/video4linux"),
        QString devRoot = QStringLiteral("/dev"), QString procRoot = QStringLiteral("/proc"));

    QList<CameraDevice> devices() const override;
    QCoro::Task<bool> isInUse(QString node) const override;

    // The walk over /proc/<pid>/fd itself, on the calling thread.
    static bool anyProcessHolds(const QString& procRoot, const QString& node);

private:
    QString m_sysClassRoot;
    QString m_devRoot;
    QString m_procRoot;
};
