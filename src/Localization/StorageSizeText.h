#pragma once

#include <QString>

// How the program writes an amount of storage (kept audio, an audio file, the
// storage limit): in binary units named as such — B, KiB (1,024 bytes), MiB,
// GiB, TiB — with at most three significant digits, in the largest unit that
// keeps the figure below 1,000, trailing zeros of the fraction left out
// ("4 GiB", "1.5 GiB", "0.99 MiB", "512 B"). Numbers follow the default locale.
namespace StorageSizeText {

QString format(qint64 bytes);

} // namespace StorageSizeText
