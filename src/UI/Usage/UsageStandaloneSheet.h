#pragma once

#include "Features/Usage/UsageModel.h"

#include <QDialog>

class UsageView;

// The usage page on its own as a 620 × 700 window-modal sheet over a window. The
// page's header closes the sheet, and only the sheet. Each showing builds a new page,
// so it starts with the default filters and loads afresh.
class UsageStandaloneSheet : public QDialog {
    Q_OBJECT

public:
    UsageStandaloneSheet(ModelContext& context, UsageModel::MetricsProvider metrics,
                         UsageModel::UserIdProvider userId, QWidget* parent = nullptr);

    UsageView* page() const { return m_page; }

private:
    UsageView* m_page;
};
