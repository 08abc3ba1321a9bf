/*
 * Drives a Store through a harness whose reducer and side effect write to one log, so the tests
 * can check the order of calls as well as the state. An action sent is reduced before send
 * returns, while its side effect waits for a later turn of the event loop, which spin supplies. A
 * side effect answers with nothing or with a channel, whose producer the harness keeps so that a
 * test can feed further actions back and end the stream. The later tests are about lifetime: what
 * cancelling, stopping, quitting or letting go of the store does to side effects that wait or run.
 */
#include "Architecture/Store.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

struct CounterState {
    int value = 0;
    // Sending 0 gives a state equal to the one before, and observers are told of changes only.
    bool operator==(const CounterState&) const = default;
};

// Actions are numbers: the reducer adds them; 0 changes nothing.
using TestStore = Store<CounterState, int>;

void spin(int turns = 6)
{
    // One turn is not enough for a chain: a yielded action is first reduced, and its side effect
    // runs on a turn after that.
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents();
}

// Declare it before the store: the reducer and the side effect hold a bare pointer to it, so it
// has to be destroyed last.
struct Harness {
    std::vector<std::string> events;
    std::map<int, Channel<int>::Continuation> streams; // action -> producer of its answer
    std::vector<int> streamActions;                    // actions answered with a stream

    std::shared_ptr<TestStore> makeStore()
    {
        return TestStore::create(
            CounterState {},
            [this](const CounterState& state, const int& action) {
                events.push_back("reduce " + std::to_string(action));
                return CounterState { state.value + action };
            },
            [this](int action, CounterState state) -> QCoro::Task<std::optional<Channel<int>>> {
                // This lambda is no coroutine itself. The static function it calls keeps the
                // pointer, the action and the state in its own frame and so needs nothing from the
                // lambda's captures.
                return effect(this, action, state);
            });
    }

    static QCoro::Task<std::optional<Channel<int>>> effect(Harness* self, int action, CounterState state)
    {
        // The number after the @ is the state handed to the side effect, which may be older than
        // the store's state by now.
        self->events.push_back("effect " + std::to_string(action) + " @" + std::to_string(state.value));
        if (std::find(self->streamActions.begin(), self->streamActions.end(), action) == self->streamActions.end())
            co_return std::nullopt;
        Channel<int> channel;
        // The producer is taken before the channel is moved into the answer and goes on feeding it
        // afterwards. Answering the same action a second time would replace the entry.
        self->streams[action] = channel.continuation();
        co_return std::optional<Channel<int>>(std::move(channel));
    }
};

TEST(StoreTest, SendReducesAtOnceAndSideEffectsWaitForALaterTurn)
{
    Harness h;
    auto store = h.makeStore();
    int notified = 0;
    store->addObserver([&] { ++notified; });

    store->send(2);
    store->send(3);
    EXPECT_EQ(store->state().value, 5);
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(h.events, (std::vector<std::string> { "reduce 2", "reduce 3" }));
    // A task is in the table from the send on, before its side effect has begun.
    EXPECT_EQ(store->activeTaskCount(), 2u);

    spin();
    // The first side effect is given 2, the state right after its own action, although the store
    // already stood at 5 when it ran.
    EXPECT_EQ(h.events, (std::vector<std::string> { "reduce 2", "reduce 3", "effect 2 @2", "effect 3 @5" }));
    // A side effect answering none ends its task and leaves the table.
    EXPECT_EQ(store->activeTaskCount(), 0u);
}

TEST(StoreTest, UnchangedStateNotifiesNobodyButStillRunsTheSideEffect)
{
    Harness h;
    auto store = h.makeStore();
    int notified = 0;
    const auto id = store->addObserver([&] { ++notified; });
    store->send(0);
    spin();
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(h.events.back(), "effect 0 @0");

    store->removeObserver(id);
    // This action does change the state, from 0 to 1, so only the removal keeps the count at 0.
    store->send(1);
    EXPECT_EQ(notified, 0);
}

TEST(StoreTest, StreamActionsAreReducedInOrderEachWithItsOwnSideEffect)
{
    Harness h;
    h.streamActions = { 100 };
    auto store = h.makeStore();
    store->send(100);
    spin();
    ASSERT_EQ(h.streams.count(100), 1u);
    EXPECT_EQ(store->activeTaskCount(), 1u);

    auto producer = h.streams[100];
    producer.yield(1);
    producer.yield(2);
    producer.yield(3);
    spin(10);
    EXPECT_EQ(store->state().value, 106);
    // All three values were waiting before the first turn, so they are reduced ahead of any of
    // their side effects. Each side effect still gets the state of its own step: 100 + 1 = 101,
    // then 103, then 106.
    EXPECT_EQ(h.events, (std::vector<std::string> { "reduce 100", "effect 100 @100", "reduce 1", "reduce 2",
                                                    "reduce 3", "effect 1 @101", "effect 2 @103", "effect 3 @106" }));
    // The stream's own task keeps its entry until the stream finishes.
    EXPECT_EQ(store->activeTaskCount(), 1u);
    producer.finish();
    spin();
    EXPECT_EQ(store->activeTaskCount(), 0u);
}

TEST(StoreTest, ActionsArrivingAfterCancellationAreDropped)
{
    Harness h;
    h.streamActions = { 100 };
    auto store = h.makeStore();
    store->send(100);
    spin();
    auto producer = h.streams[100];
    producer.yield(1);
    spin();
    EXPECT_EQ(store->state().value, 101);

    auto tasks = store->activeTasks();
    // Only the stream's task is left, since the side effect of 1 answered nothing and ended.
    ASSERT_EQ(tasks.size(), 1u);
    tasks[0].cancel();
    // Yielded after the cancellation but before any turn has run; if it were still reduced, the
    // state would be 108.
    producer.yield(7);
    spin();
    EXPECT_EQ(store->state().value, 101);
    EXPECT_TRUE(tasks[0].isFinished());
    EXPECT_EQ(store->activeTaskCount(), 0u);
    // The consumer went away: further yields go nowhere.
    EXPECT_TRUE(producer.isTerminated());
}

TEST(StoreTest, StoreReleasedBeforeItsSideEffectStartsNeverCallsIt)
{
    Harness h;
    {
        // The block drops the only owner while the side effect is still waiting for its turn.
        auto store = h.makeStore();
        store->send(4);
    }
    spin();
    EXPECT_EQ(h.events, (std::vector<std::string> { "reduce 4" }));
}

TEST(StoreTest, AQuitBeforeASideEffectsTurnLeavesNothingBehind)
{
    using PayloadStore = Store<CounterState, std::shared_ptr<int>>;
    auto payload = std::make_shared<int>(1);
    // The action is itself a shared pointer, so anything that keeps the queued action alive shows
    // up here.
    const std::weak_ptr<int> watch = payload;
    {
        auto store = PayloadStore::create(
            CounterState {}, [](const CounterState& state, const std::shared_ptr<int>&) { return state; },
            [](std::shared_ptr<int>, CounterState) -> QCoro::Task<std::optional<Channel<std::shared_ptr<int>>>> {
                co_return std::nullopt;
            });
        // Moved, because a copy left in the test would keep the payload alive and hide the result.
        store->send(std::move(payload));
    }
    // Quitting drops the turns still queued instead of running them.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    EXPECT_TRUE(watch.expired());
}

TEST(StoreTest, RunningStreamKeepsTheStoreAliveAfterItsOwnerLetsGo)
{
    Harness h;
    h.streamActions = { 100 };
    auto store = h.makeStore();
    std::weak_ptr<TestStore> weak = store;
    store->send(100);
    spin();
    // From here on only the running side effect holds the store.
    store.reset();
    ASSERT_FALSE(weak.expired());
    h.streams[100].yield(5);
    spin();
    EXPECT_EQ(weak.lock()->state().value, 105);
    h.streams[100].finish();
    spin(10);
    EXPECT_TRUE(weak.expired());
}

// A side effect cancelled while its stream is silent ends at once: it does not
// wait for a value that may never come, and the store its owner let go of is
// freed with it.
TEST(StoreTest, CancelledSideEffectEndsWithoutWaitingForItsSilentStream)
{
    Harness h;
    h.streamActions = { 100 };
    auto store = h.makeStore();
    std::weak_ptr<TestStore> weak = store;
    store->send(100);
    spin();
    auto tasks = store->activeTasks();
    ASSERT_EQ(tasks.size(), 1u);
    // Let go before the cancellation, so that the end of the side effect is what frees the store.
    // The handles in tasks do not keep it alive.
    store.reset();

    tasks[0].cancel();
    spin();
    EXPECT_TRUE(tasks[0].isFinished());
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(h.streams[100].isTerminated());
}

// The owner's stop ends the running side effects and lets the store go; a
// side effect still waiting for its turn never runs, later actions are only
// reduced.
TEST(StoreTest, StopEndsRunningSideEffectsAndStartsNoMore)
{
    Harness h;
    h.streamActions = { 100 };
    auto store = h.makeStore();
    std::weak_ptr<TestStore> weak = store;
    store->send(100);
    spin();
    // No turn runs between this send and the stop, so its side effect is still queued when the
    // store stops.
    store->send(1);
    store->stop();
    store->send(2);
    // Both later actions are reduced, the one after the stop too: 100 + 1 + 2 = 103.
    EXPECT_EQ(store->state().value, 103);
    store.reset();
    spin();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(h.streams[100].isTerminated());
    EXPECT_EQ(h.events, (std::vector<std::string> { "reduce 100", "effect 100 @100", "reduce 1", "reduce 2" }));
}

} // namespace
