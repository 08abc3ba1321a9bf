#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

// A notification as observers receive it: its name and the poster's user info.
struct Notification {
    QString name;
    QVariantMap userInfo;
};

// The process-wide broadcast of in-process notifications.
//
// post() may be called from any thread. On the main thread the observers run at
// once, before post() returns; from any other thread the delivery is queued to
// the main thread. Observers always run on the main thread. An observer whose
// context object has been destroyed is skipped (and dropped). observe() returns
// a token that removeObserver() takes; removing an observer during a delivery
// keeps it from being called later in that delivery.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    using Token = quint64;
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& shared();

    explicit NotificationCenter(QObject* parent = nullptr);
    ~NotificationCenter() override;

    // context may be null: the observer then lives until it is removed.
    Token observe(const QString& name, QObject* context, Handler handler);
    void removeObserver(Token token);

    void post(const QString& name, const QVariantMap& userInfo = {});

    // Number of live observers of name (for diagnostics and tests).
    int observerCount(const QString& name) const;

private:
    struct Observer {
        Token token = 0;
        QString name;
        bool hasContext = false;
        QPointer<QObject> context;
        std::shared_ptr<Handler> handler;
    };

    void deliver(const Notification& notification);

    mutable QMutex m_mutex;
    std::vector<Observer> m_observers;
    Token m_nextToken = 1;
};
