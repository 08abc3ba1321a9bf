#pragma once

#include <functional>

class PersistentModel;

// Tracks which fields of which persistent objects a piece of code reads, and tells
// once when any of them is assigned afterwards:
//
//   ObservationTracking::track([&] { render(record->title(), record->text()); },
//                              [&] { scheduleRender(); });
//
// onChange runs synchronously inside the first assignment of a tracked field; the
// tracking then ends (track again to keep following).
class ObservationTracking {
public:
    static void track(const std::function<void()>& apply, std::function<void()> onChange);

    // Called by PersistentModel on every field read.
    static void recordAccess(const PersistentModel* model, int field);
};
