/*
 * Returns the version text supplied by the MURMELO_VERSION macro.
 */
#include "Core/BuildInfo.h"

QString murmeloVersion()
{
    return QStringLiteral(MURMELO_VERSION);
}
