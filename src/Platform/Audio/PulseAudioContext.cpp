/*
 * Keeps a PulseAudio connection on libpulse's own thread and turns its callback answers into
 * values that main-thread coroutines await. A query waits for m_ready, starts a libpulse operation
 * under the loop's lock, and suspends on a shared Reply; the callback, or the cancel watch if the
 * connection ends first, completes that Reply and queues the coroutine back to the main thread.
 * Server events travel the other way, as queued signals. Beside this, a count of non-monitor
 * sources is kept under its own mutex, so it can be read without asking the server again. Setup
 * runs callbacks first, then connect, then the loop's start; teardown disconnects under the lock
 * and stops the loop after releasing it.
 */
#include "Platform/Audio/PulseAudioContext.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <pulse/pulseaudio.h>

#include <functional>
#include <mutex>

namespace {

// Guards sharedContext, so two threads calling acquire() together cannot make two connections. The
// pointer is weak: the connection closes when its last user lets go.
std::mutex sharedMutex;
std::weak_ptr<PulseAudioContext> sharedContext;

// A missing key or a missing list gives an empty string, so callers need no null check.
QString property(pa_proplist* list, const char* key)
{
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

// libpulse owns the struct and its strings only for the length of the callback, so everything is
// copied out here, and null strings become empty ones.
PulseSourceInfo toSourceInfo(const pa_source_info* i)
{
    PulseSourceInfo info;
    info.index = i->index;
    info.name = QString::fromUtf8(i->name ? i->name : "");
    info.description = QString::fromUtf8(i->description ? i->description : "");
    info.rate = i->sample_spec.rate;
    info.channels = i->sample_spec.channels;
    // The size of one sample of one channel, not of a frame: 16-bit stereo gives 2 here, while a
    // frame takes 2 × 2 = 4 bytes.
    info.bytesPerSample = int(pa_sample_size(&i->sample_spec));
    info.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
    info.running = i->state == PA_SOURCE_RUNNING;
    info.bus = property(i->proplist, PA_PROP_DEVICE_BUS);
    info.formFactor = property(i->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    return info;
}

PulseSinkInfo toSinkInfo(const pa_sink_info* i)
{
    PulseSinkInfo info;
    info.index = i->index;
    info.name = QString::fromUtf8(i->name ? i->name : "");
    info.description = QString::fromUtf8(i->description ? i->description : "");
    info.rate = i->sample_spec.rate;
    info.channels = i->sample_spec.channels;
    info.monitorSourceName = QString::fromUtf8(i->monitor_source_name ? i->monitor_source_name : "");
    info.monitorSourceIndex = i->monitor_source;
    info.running = i->state == PA_SINK_RUNNING;
    // A sink without ports has no active port; activePortType then keeps its default of -1.
    if (i->active_port)
        info.activePortType = int(i->active_port->type);
    info.bus = property(i->proplist, PA_PROP_DEVICE_BUS);
    info.formFactor = property(i->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    return info;
}

// The values are matched by position to PulseStreamInfo's index, client, device and corked, so
// reordering that struct's fields would silently mix them up.
PulseStreamInfo toSinkInputInfo(const pa_sink_input_info* i)
{
    return PulseStreamInfo {i->index, i->client, i->sink, i->corked != 0};
}

PulseStreamInfo toSourceOutputInfo(const pa_source_output_info* i)
{
    return PulseStreamInfo {i->index, i->client, i->source, i->corked != 0};
}

// The state callback of a stream that closeStream() could not disconnect
// yet: the stream holds the reference its owner gave up.
void closingStreamState(pa_stream* stream, void*)
{
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        // Ends on the server's answer, with TERMINATED.
        if (pa_stream_disconnect(stream) == 0)
            break;
        // The disconnect was refused, so no TERMINATED will follow from it; the reference is
        // dropped now.
        [[fallthrough]];
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        // Cleared before the unref so that a later state change cannot come back here and drop the
        // same reference twice.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        break;
    default:
        break;
    }
}

template<typename T>
using ReplyPtr = std::shared_ptr<PulseAudioContext::Reply<T>>;

// Takes over a started operation. When the connection fails or is closed,
// libpulse cancels its pending operations without running their callbacks;
// `onCancel` then does what the callback would have done (free the request's
// data, answer the waiting coroutine). Call with the loop's lock held or on
// the loop's thread.
void watchOperation(pa_operation* op, std::function<void()> onCancel)
{
    // Holding the lock keeps the operation from changing state between this check and the
    // registration of the callback below, so a cancellation cannot slip by unnoticed.
    const pa_operation_state_t state = pa_operation_get_state(op);
    if (state != PA_OPERATION_RUNNING) {
        if (state == PA_OPERATION_CANCELLED)
            onCancel();
        pa_operation_unref(op);
        return;
    }
    // The watch lives on the heap because the operation outlasts this call. It is deleted at the
    // first state other than RUNNING, whether or not onCancel had to run.
    auto* watch = new std::function<void()>(std::move(onCancel));
    pa_operation_set_state_callback(
        op,
        [](pa_operation* o, void* u) {
            auto* w = static_cast<std::function<void()>*>(u);
            const pa_operation_state_t s = pa_operation_get_state(o);
            if (s == PA_OPERATION_RUNNING)
                return;
            if (s == PA_OPERATION_CANCELLED)
                (*w)();
            delete w;
        },
        watch);
    // Only this caller's reference goes; libpulse holds its own while the operation is pending, so
    // the state callback still fires.
    pa_operation_unref(op);
}

// Makes one libpulse request with the loop's lock held. `call` starts it with
// `data` as the callback's userdata. When libpulse refuses the request, or
// drops it later because the connection went away, `data` is freed here and
// `reply` completes with an empty result.
template<typename T, typename Data, typename Call>
void startOperation(PulseAudioContext& context, const ReplyPtr<T>& reply, Data* data, Call&& call)
{
    // The lock is held until the watch is in place: the loop's thread cannot run the request's
    // callback, which frees `data`, before watchOperation() has finished with the operation.
    PulseLock guard(context);
    if (pa_operation* op = call(context.rawContext(), data)) {
        watchOperation(op, [reply, data] {
            // Runs only on cancellation, when the request's own callback does not, so `data` is
            // freed exactly once. The lambda holds its own share of `reply`, which therefore
            // survives the delete.
            delete data;
            reply->complete(T {});
        });
    } else {
        delete data;
        reply->complete(T{});
    }
}

template<typename PaInfo>
using InfoCallback = void (*)(pa_context*, const PaInfo*, int, void*);

// Accumulates the entries of a list query until its end marker.
template<typename Info, typename PaInfo>
struct ListQuery {
    explicit ListQuery(Info (*c)(const PaInfo*)) : convert(c) {}

    Info (*convert)(const PaInfo*);
    QList<Info> items;
    ReplyPtr<QList<Info>> reply = std::make_shared<PulseAudioContext::Reply<QList<Info>>>();

    // Called once per entry with eol 0, then once more with a nonzero eol: positive at the end,
    // negative on an error. Both endings complete the reply with what has been gathered and free
    // the query, so nothing may touch the query afterwards.
    static void callback(pa_context*, const PaInfo* i, int eol, void* u)
    {
        auto* q = static_cast<ListQuery*>(u);
        if (eol == 0 && i) {
            q->items.append(q->convert(i));
            return;
        }
        q->reply->complete(std::move(q->items));
        delete q;
    }
};

// Keeps the one entry of a by-name query until its end marker.
template<typename Info, typename PaInfo>
struct SingleQuery {
    explicit SingleQuery(Info (*c)(const PaInfo*)) : convert(c) {}

    Info (*convert)(const PaInfo*);
    std::optional<Info> item;
    ReplyPtr<std::optional<Info>> reply = std::make_shared<PulseAudioContext::Reply<std::optional<Info>>>();

    // An unknown name brings an error ending without an entry, so `item` is still unset and the
    // reply completes with nullopt.
    static void callback(pa_context*, const PaInfo* i, int eol, void* u)
    {
        auto* q = static_cast<SingleQuery*>(u);
        if (eol == 0 && i) {
            q->item = q->convert(i);
            return;
        }
        q->reply->complete(std::move(q->item));
        delete q;
    }
};

// Starts a list query (e.g. pa_context_get_source_info_list); the reply gets
// every entry, or an empty list when the request could not be made.
template<typename Info, typename PaInfo>
ReplyPtr<QList<Info>> startListQuery(PulseAudioContext& context,
                                     pa_operation* (*get)(pa_context*, InfoCallback<PaInfo>, void*),
                                     Info (*convert)(const PaInfo*))
{
    auto* query = new ListQuery<Info, PaInfo>(convert);
    // Copied out before the request starts, because the query may already be deleted when
    // startOperation() returns: at once if libpulse refuses, or by the callback on the loop's
    // thread.
    auto reply = query->reply;
    startOperation(context, reply, query, [get](pa_context* c, ListQuery<Info, PaInfo>* q) {
        return get(c, &ListQuery<Info, PaInfo>::callback, q);
    });
    return reply;
}

// Starts a by-name query (e.g. pa_context_get_sink_info_by_name); the reply
// gets the entry, or nothing when there is none or the request failed.
template<typename Info, typename PaInfo>
ReplyPtr<std::optional<Info>> startItemQuery(PulseAudioContext& context,
                                             pa_operation* (*get)(pa_context*, const char*, InfoCallback<PaInfo>, void*),
                                             const QString& name, Info (*convert)(const PaInfo*))
{
    auto* query = new SingleQuery<Info, PaInfo>(convert);
    auto reply = query->reply;
    // The lambda may capture this by reference because startOperation() calls it before returning;
    // it must not be kept for later.
    const QByteArray utf8 = name.toUtf8();
    startOperation(context, reply, query, [get, &utf8](pa_context* c, SingleQuery<Info, PaInfo>* q) {
        return get(c, utf8.constData(), &SingleQuery<Info, PaInfo>::callback, q);
    });
    return reply;
}

// The userdata is a heap-allocated shared_ptr, which keeps the Reply alive while the server works.
// It is deleted here after an answer, or by the watch in startOperation() after a cancellation.
void successCallback(pa_context*, int success, void* userdata)
{
    auto* reply = static_cast<std::shared_ptr<PulseAudioContext::Reply<bool>>*>(userdata);
    (*reply)->complete(success != 0);
    delete reply;
}

} // namespace

// Callbacks complete replies on the loop's thread with its lock held. Queuing the resumption keeps
// the coroutine's code off that thread, where it would hold up audio and could not take the lock
// through lock().
void resumeOnMainThread(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

std::shared_ptr<PulseAudioContext> PulseAudioContext::acquire()
{
    std::lock_guard guard(sharedMutex);
    auto context = sharedContext.lock();
    // A failed context never recovers, so a new one takes its place here. Those who still hold the
    // old one keep it until they release it. isFailed() takes the loop's lock, so this must not be
    // called on the loop's thread.
    if (!context || context->isFailed()) {
        context.reset(new PulseAudioContext());
        sharedContext = context;
    }
    return context;
}

// The result depends on the name's bytes alone, so it is the same in every run. The name "a" gives
// (2166136261 ^ 97) * 16777619, which wraps modulo 2^32 to "3826002220".
QString PulseAudioContext::stableDeviceId(const QString& name)
{
    // FNV-1a over the UTF-8 name.
    uint32_t hash = 2166136261u;
    for (char c : name.toUtf8()) {
        // The cast matters where char is signed: a byte above 127 would otherwise be sign-extended
        // and flip the upper 24 bits too.
        hash ^= uint8_t(c);
        hash *= 16777619u;
    }
    // Keeps 0 out of the results; a name that hashes to 0 shares the identifier "1".
    if (hash == 0)
        hash = 1;
    return QString::number(hash);
}

PulseAudioContext::PulseAudioContext() : m_ready(std::make_shared<Reply<bool>>())
{
    // Its signals are queued to the main thread even when a worker made it.
    if (auto* app = QCoreApplication::instance())
        moveToThread(app->thread());
    connectToServer();
}

// Each early return settles both the source state and m_ready; without that, coroutines in
// waitReady() would stay suspended and hasUsableSource() would use up its whole wait.
void PulseAudioContext::connectToServer()
{
    m_mainloop = pa_threaded_mainloop_new();
    if (!m_mainloop) {
        settleSources(std::nullopt);
        m_ready->complete(false);
        return;
    }
    pa_threaded_mainloop_set_name(m_mainloop, "murmelo-pulse");
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_mainloop), "Murmelo");
    if (!m_context) {
        settleSources(std::nullopt);
        m_ready->complete(false);
        return;
    }
    // The callbacks are set and the connection begun before the loop's thread starts, so no state
    // change is missed and no lock is needed yet.
    pa_context_set_state_callback(m_context, &PulseAudioContext::stateCallback, this);
    pa_context_set_subscribe_callback(
        m_context,
        [](pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* u) {
            PulseAudioContext::subscribeCallback(c, int(t), idx, u);
        },
        this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        settleSources(std::nullopt);
        m_ready->complete(false);
        return;
    }
    if (pa_threaded_mainloop_start(m_mainloop) < 0) {
        settleSources(std::nullopt);
        m_ready->complete(false);
    }
}

PulseAudioContext::~PulseAudioContext()
{
    if (m_mainloop)
        pa_threaded_mainloop_lock(m_mainloop);
    if (m_context) {
        // Cleared before the disconnect, which would otherwise call stateCallback() on an object
        // being destroyed. The disconnect also cancels pending requests, and their watches then
        // answer the waiting coroutines with empty results.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    if (m_mainloop) {
        // Must come before the stop: stopping joins the loop's thread, which needs the lock to
        // finish its turn.
        pa_threaded_mainloop_unlock(m_mainloop);
        pa_threaded_mainloop_stop(m_mainloop);
        pa_threaded_mainloop_free(m_mainloop);
    }
    settleSources(std::nullopt);
    // With the state callback gone, this is what answers a waitReady() still pending. It does
    // nothing if the reply was completed earlier.
    m_ready->complete(false);
}

// Runs on the loop's thread with the lock held, so it can make libpulse calls directly but must
// not block.
void PulseAudioContext::stateCallback(pa_context* c, void* userdata)
{
    auto* self = static_cast<PulseAudioContext*>(userdata);
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                 PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                 PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
        // Subscribing before asking for the list means that a source appearing in between still
        // brings an event, and with it a new list. The other order would leave a gap.
        if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr))
            pa_operation_unref(op);
        self->refreshSources();
        self->m_ready->complete(true);
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // libpulse now cancels the pending requests; their watches answer them.
        self->settleSources(std::nullopt);
        self->m_ready->complete(false);
        // The exchange lets only the first ending through, so connectionLost() is not emitted
        // again if another end state follows.
        if (!self->m_lost.exchange(true))
            QMetaObject::invokeMethod(
                self, [self] { emit self->connectionLost(); }, Qt::QueuedConnection);
        break;
    default:
        break;
    }
}

void PulseAudioContext::subscribeCallback(pa_context*, int type, uint32_t, void* userdata)
{
    auto* self = static_cast<PulseAudioContext*>(userdata);
    // One integer carries both parts: the low bits say what kind of object, the higher ones what
    // happened to it. For example 0x21 splits into 0x01, a source, and 0x20, a removal, so the
    // list is read again and sourcesChanged() is sent.
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    void (PulseAudioContext::*signal)() = nullptr;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        // A change of volume or running state leaves the list as it is.
        if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            signal = &PulseAudioContext::sourceStateChanged;
        } else {
            // This only sends the request. sourcesChanged() can reach its slots before the new
            // list is in, so hasUsableSource() may still give the earlier answer there.
            self->refreshSources();
            signal = &PulseAudioContext::sourcesChanged;
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK)
        signal = &PulseAudioContext::sinksChanged;
    else if (facility == PA_SUBSCRIPTION_EVENT_SERVER)
        signal = &PulseAudioContext::serverChanged;
    else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT || facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT)
        signal = &PulseAudioContext::streamsChanged;
    // With `self` as the context object, Qt drops the queued call if the connection is destroyed
    // first. Facilities not handled above leave `signal` null and send nothing.
    if (signal)
        QMetaObject::invokeMethod(self, [self, signal] { emit(self->*signal)(); }, Qt::QueuedConnection);
}

void PulseAudioContext::refreshSources()
{
    struct Count {
        PulseAudioContext* self;
        int usable = 0;
    };
    auto* count = new Count {this};
    pa_operation* op = pa_context_get_source_info_list(
        m_context,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
            auto* c = static_cast<Count*>(u);
            if (eol == 0 && i) {
                // Monitors are left out because they record an output: two microphones and one
                // sink monitor count as 2.
                if (i->monitor_of_sink == PA_INVALID_INDEX)
                    ++c->usable;
                return;
            }
            // Only a complete list is taken. After an error, the count from the previous list
            // stands.
            if (eol > 0)
                c->self->settleSources(c->usable);
            delete c;
        },
        count);
    if (op)
        watchOperation(op, [count] { delete count; });
    else
        delete count;
}

void PulseAudioContext::settleSources(std::optional<int> usable)
{
    {
        std::lock_guard guard(m_sourceMutex);
        if (usable) {
            m_usableSources = *usable;
            m_sourcesKnown = true;
        } else {
            m_usableSources = 0;
            // Nothing sets this back to false, so a list can no longer make sources usable once
            // the connection has ended.
            m_sourcesGone = true;
        }
    }
    m_sourceSettled.notify_all();
}

bool PulseAudioContext::hasUsableSource(std::chrono::milliseconds wait) const
{
    std::unique_lock guard(m_sourceMutex);
    // The predicate ends the wait on a list or on a lost connection, and guards against spurious
    // wakeups. Do not wait here on the loop's thread: that thread delivers the list being waited
    // for.
    if (wait.count() > 0)
        m_sourceSettled.wait_for(guard, wait, [this] { return m_sourcesKnown || m_sourcesGone; });
    return m_sourcesKnown && !m_sourcesGone && m_usableSources > 0;
}

std::optional<bool> PulseAudioContext::usableSourceIfAnswered() const
{
    std::lock_guard guard(m_sourceMutex);
    // Checked first, so a lost connection gives a definite false even if no list ever arrived or
    // the last one had sources.
    if (m_sourcesGone)
        return false;
    if (!m_sourcesKnown)
        return std::nullopt;
    return m_usableSources > 0;
}

bool PulseAudioContext::isFailed() const
{
    // m_context is created only after the main loop, so this check also covers a missing loop,
    // which must not be locked.
    if (!m_context)
        return true;
    pa_threaded_mainloop_lock(m_mainloop);
    const pa_context_state_t state = pa_context_get_state(m_context);
    pa_threaded_mainloop_unlock(m_mainloop);
    return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

int PulseAudioContext::lastError() const
{
    // Without a context there is no error number to ask for, so a refused connection is reported
    // in its place.
    if (!m_context)
        return PA_ERR_CONNECTIONREFUSED;
    pa_threaded_mainloop_lock(m_mainloop);
    const int error = pa_context_errno(m_context);
    pa_threaded_mainloop_unlock(m_mainloop);
    return error;
}

// Needs an existing main loop, and must not be called from a libpulse callback: the loop's thread
// already holds the lock there.
void PulseAudioContext::lock()
{
    pa_threaded_mainloop_lock(m_mainloop);
}

void PulseAudioContext::unlock()
{
    pa_threaded_mainloop_unlock(m_mainloop);
}

QCoro::Task<bool> PulseAudioContext::waitReady()
{
    // The local copy keeps the Reply alive in the coroutine's frame, even if this object is
    // destroyed while the coroutine is suspended.
    auto ready = m_ready;
    co_return co_await awaitReply(ready);
}

QCoro::Task<std::optional<PulseServerInfo>> PulseAudioContext::serverInfo()
{
    // libpulse refuses requests until the context is ready, so the queries here all wait first and
    // return an empty result when the connection failed.
    if (!co_await waitReady())
        co_return std::nullopt;
    auto reply = std::make_shared<Reply<std::optional<PulseServerInfo>>>();
    startOperation(*this, reply, new ReplyPtr<std::optional<PulseServerInfo>>(reply), [](pa_context* c, auto* data) {
        return pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* i, void* u) {
                // This query has a single answer and no end marker, so the callback frees its
                // userdata at once. A null `i` means failure and leaves the result as nullopt,
                // while an unset default device becomes an empty name.
                auto* r = static_cast<ReplyPtr<std::optional<PulseServerInfo>>*>(u);
                std::optional<PulseServerInfo> info;
                if (i)
                    info = PulseServerInfo{QString::fromUtf8(i->default_sink_name ? i->default_sink_name : ""),
                                           QString::fromUtf8(i->default_source_name ? i->default_source_name : "")};
                (*r)->complete(std::move(info));
                delete r;
            },
            data);
    });
    co_return co_await awaitReply(reply);
}

QCoro::Task<QList<PulseSourceInfo>> PulseAudioContext::sources()
{
    if (!co_await waitReady())
        co_return {};
    auto reply = startListQuery(*this, &pa_context_get_source_info_list, &toSourceInfo);
    co_return co_await awaitReply(reply);
}

// The name is taken by value so that it lives in the coroutine's frame; a reference could dangle
// once the caller goes on during the wait.
QCoro::Task<std::optional<PulseSourceInfo>> PulseAudioContext::source(QString name)
{
    if (!co_await waitReady())
        co_return std::nullopt;
    auto reply = startItemQuery(*this, &pa_context_get_source_info_by_name, name, &toSourceInfo);
    co_return co_await awaitReply(reply);
}

QCoro::Task<QList<PulseSinkInfo>> PulseAudioContext::sinks()
{
    if (!co_await waitReady())
        co_return {};
    auto reply = startListQuery(*this, &pa_context_get_sink_info_list, &toSinkInfo);
    co_return co_await awaitReply(reply);
}

QCoro::Task<std::optional<PulseSinkInfo>> PulseAudioContext::sink(QString name)
{
    if (!co_await waitReady())
        co_return std::nullopt;
    auto reply = startItemQuery(*this, &pa_context_get_sink_info_by_name, name, &toSinkInfo);
    co_return co_await awaitReply(reply);
}

QCoro::Task<bool> PulseAudioContext::setDefaultSource(QString name)
{
    if (!co_await waitReady())
        co_return false;
    auto reply = std::make_shared<Reply<bool>>();
    const QByteArray utf8 = name.toUtf8();
    startOperation(*this, reply, new ReplyPtr<bool>(reply), [&utf8](pa_context* c, ReplyPtr<bool>* data) {
        return pa_context_set_default_source(c, utf8.constData(), &successCallback, data);
    });
    // False covers a refusal by the server as well as a request that was never sent or was
    // cancelled.
    co_return co_await awaitReply(reply);
}

QCoro::Task<bool> PulseAudioContext::moveSourceOutput(uint32_t sourceOutputIndex, QString sourceName)
{
    if (!co_await waitReady())
        co_return false;
    auto reply = std::make_shared<Reply<bool>>();
    const QByteArray utf8 = sourceName.toUtf8();
    startOperation(*this, reply, new ReplyPtr<bool>(reply), [&](pa_context* c, ReplyPtr<bool>* data) {
        return pa_context_move_source_output_by_name(c, sourceOutputIndex, utf8.constData(), &successCallback, data);
    });
    co_return co_await awaitReply(reply);
}

QCoro::Task<QList<PulseStreamInfo>> PulseAudioContext::sinkInputs()
{
    if (!co_await waitReady())
        co_return {};
    auto reply = startListQuery(*this, &pa_context_get_sink_input_info_list, &toSinkInputInfo);
    co_return co_await awaitReply(reply);
}

QCoro::Task<QList<PulseStreamInfo>> PulseAudioContext::sourceOutputs()
{
    if (!co_await waitReady())
        co_return {};
    auto reply = startListQuery(*this, &pa_context_get_source_output_info_list, &toSourceOutputInfo);
    co_return co_await awaitReply(reply);
}

uint32_t PulseAudioContext::clientIndex() const
{
    if (!m_context)
        return PA_INVALID_INDEX;
    pa_threaded_mainloop_lock(m_mainloop);
    const uint32_t index = pa_context_get_index(m_context);
    pa_threaded_mainloop_unlock(m_mainloop);
    return index;
}

void PulseAudioContext::closeStream(pa_stream* stream)
{
    if (!stream)
        return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    pa_stream_set_started_callback(stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    pa_stream_set_event_callback(stream, nullptr, nullptr);
    pa_stream_set_buffer_attr_callback(stream, nullptr, nullptr);
    // Ownership passes to closingStreamState(), which drops the reference once the stream is ready
    // and disconnected, or has failed. The caller must not use the pointer after this call in any
    // case.
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        // libpulse refuses to disconnect it now (a bad state): the reference
        // stays with the stream until it is made or fails.
        pa_stream_set_state_callback(stream, &closingStreamState, nullptr);
        return;
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    // Only a ready stream has something to end on the server; one that was never connected, or has
    // already ended, just loses the reference.
    if (pa_stream_get_state(stream) == PA_STREAM_READY)
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}
