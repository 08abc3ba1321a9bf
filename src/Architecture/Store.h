#pragma once

#include "Async/Channel.h"
#include "Async/MainThread.h"
#include "Async/TaskHandle.h"

#include <QCoro/QCoroTask>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// A small unidirectional store. It owns one state value; send() runs the
// reducer synchronously and assigns the result, then starts a main-thread task
// that hands the action and the new state to the side-effect function. That
// task begins only on a later turn of the event loop, so actions sent in one
// turn are all reduced before any of their side effects runs. The side-effect
// function may answer with a stream of actions, which the task sends back
// into the store one by one, in the order yielded. Observers hear only
// assignments that change the state.
//
// Always held by std::shared_ptr (use create()): side effects refer to the
// store weakly until they start and strongly while they run. Until its turn
// comes a side effect is a plain posted call, not a suspended coroutine, so a
// turn that never comes (the application quits first) leaves nothing behind.
// A running side effect that is cancelled ends its stream from the store's
// side at once, so that it never waits for a value that may not come; stop()
// ends them all when the store's owner is done with it.
// Main thread only.
template <typename State, typename Action>
class Store : public std::enable_shared_from_this<Store<State, Action>> {
    struct ConstructionKey { };

public:
    using ReducerFunction = std::function<State(const State&, const Action&)>;
    using SideEffectFunction = std::function<QCoro::Task<std::optional<Channel<Action>>>(Action, State)>;
    using ObserverId = quint64;

    static std::shared_ptr<Store> create(State initialState, ReducerFunction reducer, SideEffectFunction sideEffects)
    {
        return std::make_shared<Store>(ConstructionKey {}, std::move(initialState), std::move(reducer),
                                       std::move(sideEffects));
    }

    Store(ConstructionKey, State initialState, ReducerFunction reducer, SideEffectFunction sideEffects)
        : m_state(std::move(initialState))
        , m_reducer(std::move(reducer))
        , m_sideEffects(std::move(sideEffects))
    {
    }

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const State& state() const { return m_state; }

    // The only entry: reduces the action at once and schedules its side effect.
    void send(Action action)
    {
        const State current = m_state;
        State next = m_reducer(current, action);
        const bool changed = !(next == current);
        m_state = std::move(next);
        if (changed)
            notifyObservers();

        if (m_stopped)
            return;
        const QUuid key = QUuid::createUuid();
        m_activeTasks.emplace(key, std::nullopt);
        std::weak_ptr<Store> weakStore = this->weak_from_this();
        postToMainThread([weakStore, action = std::move(action), state = m_state, key]() mutable {
            if (std::shared_ptr<Store> store = weakStore.lock())
                store->startSideEffect(std::move(action), std::move(state), key);
        });
    }

    // Called after every assignment that changed the state, until removed.
    ObserverId addObserver(std::function<void()> onChange)
    {
        const ObserverId id = m_nextObserverId++;
        m_observers.emplace(id, std::make_shared<std::function<void()>>(std::move(onChange)));
        return id;
    }
    void removeObserver(ObserverId id) { m_observers.erase(id); }

    // The side-effect tasks that have started and still run (diagnostics and tests).
    std::vector<TaskHandle> activeTasks() const
    {
        std::vector<TaskHandle> tasks;
        for (const auto& entry : m_activeTasks) {
            if (entry.second)
                tasks.push_back(*entry.second);
        }
        return tasks;
    }
    // Side effects not ended yet: waiting for their turn or running.
    std::size_t activeTaskCount() const { return m_activeTasks.size(); }

    // The owner is done with the store: the side effects still running are
    // cancelled (their streams end, what they yield later is dropped; each
    // task ends on a later turn and lets go of the store), those waiting for
    // their turn never start, and later actions are reduced without side
    // effects.
    void stop()
    {
        m_stopped = true;
        for (const TaskHandle& task : activeTasks())
            task.cancel();
    }

private:
    void startSideEffect(Action action, State state, QUuid key)
    {
        if (m_stopped) {
            m_activeTasks.erase(key);
            return;
        }
        std::weak_ptr<Store> weakStore = this->weak_from_this();
        TaskHandle task = TaskHandle::start(
            [weakStore, action = std::move(action), state = std::move(state), key](CancellationToken token) {
                return runSideEffect(weakStore, action, state, key, token);
            });
        // A side effect may end before its first suspension (or throw).
        const auto entry = m_activeTasks.find(key);
        if (entry == m_activeTasks.end())
            return;
        if (task.isFinished())
            m_activeTasks.erase(entry);
        else
            entry->second = task;
    }

    static QCoro::Task<void> runSideEffect(std::weak_ptr<Store> weakStore, Action action, State state, QUuid key,
                                           CancellationToken token)
    {
        std::shared_ptr<Store> store = weakStore.lock();
        if (!store)
            co_return;
        std::optional<Channel<Action>> stream = co_await store->m_sideEffects(std::move(action), std::move(state));
        if (stream) {
            // A cancel ends the stream from this side there and then, which
            // wakes the wait below; the hook is gone before the stream is.
            Channel<Action>* consumer = &*stream;
            const int cancelHook = token.onCancel([consumer] { consumer->terminate(); });
            while (true) {
                std::optional<Action> next = co_await stream->next();
                if (!next || token.isCancelled())
                    break;
                store->send(std::move(*next));
            }
            token.removeOnCancel(cancelHook);
        }
        store->m_activeTasks.erase(key);
    }

    void notifyObservers()
    {
        std::vector<std::shared_ptr<std::function<void()>>> observers;
        for (const auto& entry : m_observers)
            observers.push_back(entry.second);
        for (const auto& observer : observers)
            (*observer)();
    }

    State m_state;
    ReducerFunction m_reducer;
    SideEffectFunction m_sideEffects;
    std::map<QUuid, std::optional<TaskHandle>> m_activeTasks; // none: waiting for its turn
    std::map<ObserverId, std::shared_ptr<std::function<void()>>> m_observers;
    ObserverId m_nextObserverId = 1;
    bool m_stopped = false;
};
