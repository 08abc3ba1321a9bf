/*
 * Collects the object and field pairs read while a callback runs, then waits on those objects'
 * fieldChanged signals and calls back once at the first match. recordAccess() adds to whichever
 * set the thread-local pointer names; track() installs a set, runs apply, and turns the set into
 * connections that share one Observation.
 */
#include "Data/Persistence/ObservationTracking.h"

#include "Data/Persistence/PersistentModel.h"

#include <set>
#include <utility>
#include <vector>

namespace {

struct AccessSet {
    std::set<std::pair<const PersistentModel*, int>> accesses;
};

// Null while nothing is being tracked on this thread; reads then record nothing.
thread_local AccessSet* t_current = nullptr;

struct Observation {
    std::vector<QMetaObject::Connection> connections;
    std::function<void()> onChange;
    bool fired = false;
};

} // namespace

void ObservationTracking::recordAccess(const PersistentModel* model, int field)
{
    if (t_current)
        t_current->accesses.emplace(model, field);
}

void ObservationTracking::track(const std::function<void()>& apply, std::function<void()> onChange)
{
    AccessSet set;
    AccessSet* outer = t_current;
    // Puts the outer set back even if apply() throws, so t_current never points at a destroyed
    // local.
    struct Restore {
        AccessSet* outer;
        ~Restore() { t_current = outer; }
    } restore{outer};
    t_current = &set;
    apply();
    t_current = outer;
    // Reads inside a nested tracking also count for the outer one.
    if (outer)
        outer->accesses.insert(set.accesses.begin(), set.accesses.end());

    auto observation = std::make_shared<Observation>();
    observation->onChange = std::move(onChange);
    for (const auto& [model, field] : set.accesses) {
        const int wanted = field;
        auto* target = const_cast<PersistentModel*>(model);
        // Each connection holds the state; disconnecting them all when it fires (or the
        // objects going away) releases it.
        observation->connections.push_back(QObject::connect(
            target, &PersistentModel::fieldChanged, target, [observation, wanted](int changed) {
                // The disconnects can release the lambda's captures, so this copy keeps the
                // Observation alive until the end.
                auto obs = observation;
                if (obs->fired || changed != wanted)
                    return;
                // Set before the callback runs, so an assignment made inside it cannot fire this
                // tracking again.
                obs->fired = true;
                for (const auto& c : obs->connections)
                    QObject::disconnect(c);
                auto fn = std::move(obs->onChange);
                if (fn)
                    fn();
            }));
    }
}
