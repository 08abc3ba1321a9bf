#pragma once

#include <QList>
#include <QString>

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
    // In the order of their node numbers.
    virtual QList<CameraDevice> devices() const = 0;
    // Whether any process holds the node open; false when it cannot tell.
    virtual bool isInUse(const QString& node) const = 0;
};

class V4L2CameraProbe final : public CameraProbe {
public:
    // The roots are parameters for tests; the defaults are the system's.
    explicit V4L2CameraProbe(QString sysClassRoot = QStringLiteral("/sys/class/video4linux"),
        QString devRoot = QStringLiteral("/dev"), QString procRoot = QStringLiteral("/proc"));

    QList<CameraDevice> devices() const override;
    bool isInUse(const QString& node) const override;

private:
    QString m_sysClassRoot;
    QString m_devRoot;
    QString m_procRoot;
};
