#include "Platform/Input/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace Clipboard {

namespace {

std::unique_ptr<QMimeData> copy(const QMimeData& source)
{
    auto out = std::make_unique<QMimeData>();
    for (const QString& format : source.formats())
        out->setData(format, source.data(format));
    return out;
}

} // namespace

std::shared_ptr<const QMimeData> copyContents()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* current = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (!current || current->formats().isEmpty())
        return nullptr;
    return copy(*current);
}

void setText(const QString& text)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text, QClipboard::Clipboard);
}

void setContents(const QMimeData& contents)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setMimeData(copy(contents).release(), QClipboard::Clipboard);
}

} // namespace Clipboard
