#include "Services/Audio/AudioService.h"

#include "Async/Sleep.h"
#include "Platform/Audio/PulseAudioContext.h"
#include "Platform/Audio/SoxrResampler.h"
#include "Services/Audio/AUHALAudioService.h"
#include "Services/Audio/AudioLevel.h"
#include "Services/Audio/AudioLogging.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QMediaDevices>
#include <QPointer>

#include <chrono>

namespace {

void log(AudioLogLevel level, const QString& message)
{
    audioLog(lcAudioService(), level, message);
}

QString describe(const QAudioFormat& format)
{
    return QStringLiteral("%1 Hz, %2 ch, %3")
        .arg(format.sampleRate())
        .arg(format.channelCount())
        .arg(format.sampleFormat() == QAudioFormat::Float ? QStringLiteral("Float32") : QStringLiteral("Int16"));
}

} // namespace

AudioService::AudioService(QObject* parent) : QObject(parent), m_devices(std::make_unique<AUHALAudioService>()) {}

AudioService::~AudioService()
{
    if (m_audioEngine)
        m_audioEngine->stop();
}

QByteArray AudioService::convertBuffer(SoxrResampler& converter, const float* samples, std::size_t frames, int channels,
                                       float* level)
{
    std::vector<float> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += samples[i * std::size_t(channels) + std::size_t(c)];
        mono[i] = sum / float(channels);
    }
    *level = AudioLevel::decibelLevel(mono.data(), mono.size());
    std::vector<int16_t> out(converter.maxOutputFrames(frames));
    // Whatever the converter leaves when its output is full is offered again.
    QByteArray bytes;
    std::size_t offset = 0;
    while (offset < mono.size()) {
        const auto result = converter.process(mono.data() + offset, mono.size() - offset, out.data(), out.size());
        if (result.written < 0)
            return {};
        bytes.append(reinterpret_cast<const char*>(out.data()), qsizetype(result.written) * 2);
        if (result.consumed == 0 && result.written == 0)
            break;
        offset += result.consumed;
    }
    return bytes;
}

void AudioService::takeWholeBuffers(QByteArray& pending, const QByteArray& incoming, qsizetype bufferBytes,
    const std::function<void(const char* bytes)>& onBuffer)
{
    pending.append(incoming);
    if (bufferBytes <= 0)
        return;
    qsizetype offset = 0;
    while (pending.size() - offset >= bufferBytes) {
        onBuffer(pending.constData() + offset);
        offset += bufferBytes;
    }
    if (offset > 0)
        pending.remove(0, offset);
}

QCoro::Task<Channel<AudioChunk>> AudioService::startCapture()
{
    if (m_isCapturing) {
        log(AudioLogLevel::Error, QStringLiteral("❌ startCapture failed: already capturing"));
        throw AudioServiceError(AudioServiceError::alreadyCapturing);
    }
    if (m_audioEngine) {
        log(AudioLogLevel::Warn, QStringLiteral("⚠️ Previous engine exists but isCapturing=false. Cleaning up..."));
        stopNow();
        QPointer<AudioService> self(this);
        co_await sleepFor(std::chrono::milliseconds(50));
        if (!self) {
            Channel<AudioChunk> ended;
            ended.continuation().finish();
            co_return ended;
        }
        // Another start may have run during the pause.
        if (m_isCapturing || m_audioEngine) {
            log(AudioLogLevel::Error, QStringLiteral("❌ startCapture failed: already capturing"));
            throw AudioServiceError(AudioServiceError::alreadyCapturing);
        }
    }
    log(AudioLogLevel::Info, QStringLiteral("🎤 Starting audio capture..."));

    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
        log(AudioLogLevel::Warn, QStringLiteral("⚠️ Could not determine default input device"));
    } else {
        const QString name = device.description().isEmpty() ? QStringLiteral("Unknown") : device.description();
        log(AudioLogLevel::Info, QStringLiteral("🎙️ Default input device: ") + name + QStringLiteral(" (id=") +
                                     PulseAudioContext::stableDeviceId(QString::fromUtf8(device.id())) +
                                     QStringLiteral(")"));
    }

    // The native format, as float samples.
    QAudioFormat native = device.preferredFormat();
    native.setSampleFormat(QAudioFormat::Float);
    if (native.sampleRate() <= 0)
        native.setSampleRate(48000);
    if (native.channelCount() <= 0)
        native.setChannelCount(1);
    if (device.isNull() || !device.isFormatSupported(native))
        throw AudioServiceError(AudioServiceError::invalidFormat);
    auto converter = std::make_unique<SoxrResampler>(double(native.sampleRate()), m_config.sampleRate);
    if (!converter->isValid())
        throw AudioServiceError(AudioServiceError::invalidFormat);

    m_audioEngine = std::make_unique<QAudioSource>(device, native);
    m_converter = std::move(converter);
    m_channels = native.channelCount();
    m_isCapturing = true;
    const quint64 generation = ++m_generation;

    Channel<AudioChunk> channel;
    m_continuation = channel.continuation();
    m_chunkCounter = 0;
    log(AudioLogLevel::Info, QStringLiteral("📍 Installing tap on input node, native format: ") + describe(native) +
                                 QStringLiteral(" → output: 16000 Hz, 1 ch, Int16"));
    const qint64 tapFrames = qint64(double(native.sampleRate()) * m_config.chunkDuration);
    m_tapBufferBytes = qsizetype(tapFrames * m_channels * qint64(sizeof(float)));
    m_pendingTapBytes.clear();
    m_audioEngine->setBufferSize(m_tapBufferBytes);
    m_tap = m_audioEngine->start();
    if (!m_tap || m_audioEngine->error() != QAudio::NoError) {
        log(AudioLogLevel::Error, QStringLiteral("❌ Failed to start audio engine: error ") +
                                      QString::number(int(m_audioEngine->error())) +
                                      QStringLiteral(" type=QAudio::Error nsDomain=QtMultimedia nsCode=") +
                                      QString::number(int(m_audioEngine->error())));
        QMetaObject::invokeMethod(
            this, [this, generation] { if (m_generation == generation) stopNow(); }, Qt::QueuedConnection);
        if (m_continuation) {
            m_continuation->finish();
            m_continuation.reset();
        }
        co_return channel;
    }
    connect(m_tap.data(), &QIODevice::readyRead, this, [this, generation] { handleReadyRead(generation); });
    connect(
        m_audioEngine.get(), &QAudioSource::stateChanged, this, [this, generation] { handleStateChanged(generation); });
    log(AudioLogLevel::Info, QStringLiteral("✅ Audio engine started successfully, waiting for tap callbacks..."));
    QPointer<AudioService> self(this);
    m_continuation->onTermination([self, generation] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation] {
                if (self && self->m_generation == generation)
                    self->stopNow();
            },
            Qt::QueuedConnection);
    });
    co_return channel;
}

void AudioService::handleReadyRead(quint64 generation)
{
    if (generation != m_generation || !m_tap || !m_converter)
        return;
    // The engine's data is taken in whole buffers of the size the tap asked
    // for, each converted once into one chunk.
    const std::size_t frames = std::size_t(m_tapBufferBytes) / (sizeof(float) * std::size_t(m_channels));
    takeWholeBuffers(m_pendingTapBytes, m_tap->readAll(), m_tapBufferBytes, [&](const char* bytes) {
        float level = 0.0f;
        QByteArray pcm = convertBuffer(*m_converter, reinterpret_cast<const float*>(bytes), frames, m_channels, &level);
        m_currentLevel = level;
        if (pcm.isEmpty() || !m_continuation)
            return;
        m_continuation->yield(AudioChunk(
            m_chunkCounter, std::move(pcm), QDateTime::currentDateTimeUtc(), level, QStringLiteral("microphone")));
        ++m_chunkCounter;
    });
}

void AudioService::handleStateChanged(quint64 generation)
{
    if (generation != m_generation || !m_audioEngine)
        return;
    const QAudio::Error error = m_audioEngine->error();
    if (m_audioEngine->state() != QAudio::StoppedState || error == QAudio::NoError)
        return;
    // The source failed after it had started: nothing more will come, so the
    // capture ends and the consumer sees the end of its stream.
    // Stopped on a later turn: the source is still inside its signal here.
    log(AudioLogLevel::Error, QStringLiteral("❌ Audio engine stopped with error ") + QString::number(int(error)));
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (m_generation == generation)
                stopNow();
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> AudioService::stopCapture()
{
    stopNow();
    co_return;
}

void AudioService::stopNow()
{
    const bool wasCapturing = m_isCapturing;
    m_isCapturing = false;
    m_currentLevel = 0.0f;
    ++m_generation;
    if (m_audioEngine) {
        log(AudioLogLevel::Info, QStringLiteral("🛑 Stopping audio capture, removing tap..."));
        if (m_tap)
            disconnect(m_tap.data(), nullptr, this, nullptr);
        m_tap = nullptr;
        disconnect(m_audioEngine.get(), nullptr, this, nullptr);
        m_audioEngine->stop();
        m_audioEngine.reset();
        m_converter.reset();
        m_pendingTapBytes.clear();
        log(AudioLogLevel::Info, QStringLiteral("✅ Audio capture stopped"));
    } else if (wasCapturing) {
        log(AudioLogLevel::Warn, QStringLiteral("⚠️ stopCapture called but no engine (reset isCapturing anyway)"));
    }
    // The consumer sees the end of its stream.
    if (m_continuation) {
        auto continuation = std::move(*m_continuation);
        m_continuation.reset();
        continuation.finish();
    }
}

QCoro::Task<QList<AudioDevice>> AudioService::getAvailableDevices()
{
    co_return co_await m_devices->getAvailableDevices();
}

QCoro::Task<std::optional<AudioDevice>> AudioService::getDefaultInputDevice()
{
    co_return co_await m_devices->getDefaultInputDevice();
}

QCoro::Task<bool> AudioService::setDefaultInputDevice(QString id)
{
    co_return co_await m_devices->setDefaultInputDevice(std::move(id));
}
