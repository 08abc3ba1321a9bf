// A small window for the accessibility tests, run as a program of its own
// (its elements are served on the accessibility bus from its own main thread):
// a text field, a button and a password field. Commands, one per line on
// standard input:
//   focus entry|button|password  gives that element the keyboard focus and
//                                answers "focused <name>" once it has it
//   texts                        answers "texts <text of the field>|<length of the password>"
//   quit
// It answers "ready <session bus address>" once its window is active.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

void answer(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs done() as soon as ready() holds, looking again every few milliseconds.
void when(std::function<bool()> ready, std::function<void()> done)
{
    if (ready()) {
        done();
        return;
    }
    QTimer::singleShot(10, qApp, [ready = std::move(ready), done = std::move(done)]() mutable {
        when(std::move(ready), std::move(done));
    });
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Accessibility test window"));
    auto* layout = new QVBoxLayout(&window);
    auto* entry = new QLineEdit(&window);
    auto* button = new QPushButton(QStringLiteral("Button"), &window);
    auto* password = new QLineEdit(&window);
    password->setEchoMode(QLineEdit::Password);
    layout->addWidget(entry);
    layout->addWidget(button);
    layout->addWidget(password);
    window.show();
    window.activateWindow();
    when([&] { return window.isActiveWindow(); },
         [] { answer("ready " + qgetenv("DBUS_SESSION_BUS_ADDRESS")); });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (line == "quit") {
                app.quit();
            } else if (line == "texts") {
                answer("texts " + entry->text().toUtf8() + '|' + QByteArray::number(password->text().size()));
            } else if (line.startsWith("focus ")) {
                const QByteArray name = line.mid(6);
                QWidget* target = name == "entry" ? static_cast<QWidget*>(entry)
                    : name == "button"            ? static_cast<QWidget*>(button)
                                                  : static_cast<QWidget*>(password);
                window.activateWindow();
                target->setFocus(Qt::OtherFocusReason);
                when([target] { return target->hasFocus(); }, [name] { answer("focused " + name); });
            }
        }
    });
    return app.exec();
}
