/*
 * Hosts one usage page in a fixed-size dialog and turns the page's dismiss action into the
 * dialog's own reject().
 */
#include "UI/Usage/UsageStandaloneSheet.h"

#include "UI/Usage/UsageView.h"

#include <QVBoxLayout>

UsageStandaloneSheet::UsageStandaloneSheet(ModelContext& context, UsageModel::MetricsProvider metrics,
                                           UsageModel::UserIdProvider userId, QWidget* parent)
    : QDialog(parent)
    , m_page(new UsageView(context, std::move(metrics), std::move(userId), this))
{
    // Years of records are read off the GUI thread.
    m_page->model().setReadsInBackground(true);
    setWindowModality(Qt::WindowModal);
    setFixedSize(620, 700);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_page);
    // Without this the header would show its back button, and nothing here listens to
    // backRequested().
    m_page->setDismissAction([this] { reject(); });
}
