#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

// The application's top-level windows by identifier. Each identifier is a
// single-instance window: opening it when it exists brings the existing window
// to the front; otherwise its factory builds it. Hiding a window keeps it, so
// that it can be found and shown again. Main thread only.
class WindowRegistry : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<QWidget*()>;

    explicit WindowRegistry(QObject* parent = nullptr);
    ~WindowRegistry() override;

    // Declares a window; the order of declaration is kept.
    void declare(const QString& identifier, Factory factory);
    QStringList identifiers() const { return m_order; }

    // The existing window, or null when it was never opened (or was destroyed).
    QWidget* window(const QString& identifier) const;
    // Creates the window when needed, shows it and brings it to the front.
    QWidget* open(const QString& identifier);
    // Orders the window out; it stays registered.
    void hide(const QString& identifier);

    // The identifier a registered window carries.
    static QString identifierOf(const QWidget* window);

signals:
    void windowCreated(const QString& identifier, QWidget* window);

private:
    QStringList m_order;
    QHash<QString, Factory> m_factories;
    QHash<QString, QPointer<QWidget>> m_windows;
};
