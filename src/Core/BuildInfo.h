#pragma once

#include <QString>

// The version this binary was built as ("0.1.0").
QString murmeloVersion();
