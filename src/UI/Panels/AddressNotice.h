#pragma once

#include <QString>
#include <QWidget>

#include <optional>

// What is said when the desktop could not open an address, or did not tell
// in time whether it did: why, what to do by hand, the address itself
// (read-only, selectable; absent for an e-mail) and a button that copies
// what the user needs. The texts and the copied value stay on screen and on
// the clipboard only; nothing here is logged. Children: "addressNotice.reason",
// "addressNotice.hint", "addressNotice.address", "addressNotice.copy" and
// "addressNotice.copied".
class AddressNotice : public QWidget {
    Q_OBJECT
public:
    struct Content {
        // The first line: what happened.
        QString reason;
        // Drawn as a failure (the opener failed) rather than as a hint (it
        // gave no answer in time).
        bool failed = true;
        // The second line, what to do (empty: none).
        QString hint;
        // The address shown in the field (none: no field).
        std::optional<QString> address;
        QString copyLabel;
        // What Copy puts on the clipboard.
        QString copiedValue;

        bool operator==(const Content&) const = default;
    };

    enum class Kind { webPage, email };

    // The texts for an address of the kind, the opener having failed or not
    // answered in time. For an e-mail with a text (the message), the text is
    // what Copy puts on the clipboard; otherwise the address (for an e-mail,
    // the recipient) is shown and copied.
    static Content content(Kind kind, bool failed, const QString& address, const QString& text = {});

    // width: the width of the texts and of the address field.
    AddressNotice(const Content& content, int width, QWidget* parent = nullptr);

    // Offers the notice in a pop-up below anchor (above it when the screen
    // has no room below), within anchor's screen, over anchor's window. It is
    // shown at once while the program is active, else once the program is
    // active again: a pop-up takes the keyboard, and the user may be typing
    // in another application (the very browser or e-mail program that the
    // opener started). It closes on Escape or a click elsewhere, and with
    // anchor; put away when the program loses the focus, it comes back when
    // the program has it again (OfferedPopup). One notice per address: an
    // offer for the address of a notice that is shown or waiting replaces it
    // when it says something else and is dropped otherwise. The pop-up is
    // named "addressNoticePopup"; it is hidden while it waits.
    static void offerBy(QWidget* anchor, const Content& content, const QString& address);
};
