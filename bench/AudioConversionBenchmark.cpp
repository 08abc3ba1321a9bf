// The audio conversion path on one core: level, resampling to 16 kHz signed
// 16-bit mono and cutting into 100 ms chunks. "x_realtime" is how many seconds
// of audio one second of work converts (the budget asks for at least 500).
#include "Services/Audio/AUHALCaptureContext.h"
#include "Services/Audio/SystemAudioCaptureContext.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

std::vector<float> tone(double rate, std::size_t frames)
{
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = 0.5f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / rate)) +
                 0.05f * float(std::sin(2.0 * M_PI * 3100.0 * double(i) / rate));
    return out;
}

// Microphone: 10 ms blocks at the device rate through the capture context.
void MicrophoneConversion(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const std::size_t block = std::size_t(rate / 100);
    const auto signal = tone(rate, std::size_t(rate)); // one second
    AUHALCaptureContext context(rate);
    qint64 chunks = 0;
    context.setContinuation({[&chunks](AudioChunk c) { chunks += c.data.size() > 0; }, [] {}});
    for (auto _ : state) {
        for (std::size_t offset = 0; offset + block <= signal.size(); offset += block)
            context.handleInput(signal.data() + offset, qint64(block));
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(MicrophoneConversion)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

// System audio: stereo 10 ms blocks mixed and buffered, drained every 20 ms.
void SystemAudioConversion(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const std::size_t block = std::size_t(rate / 100);
    const auto mono = tone(rate, std::size_t(rate));
    std::vector<float> stereo(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i)
        stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    SystemAudioCaptureContext context(rate);
    qint64 bytes = 0;
    for (auto _ : state) {
        for (std::size_t offset = 0, n = 0; offset + block <= mono.size(); offset += block, ++n) {
            context.processAudioBuffer(stereo.data() + 2 * offset, qint64(block * 2 * sizeof(float)), 2);
            if (n % 2 == 1)
                for (const auto& chunk : context.drainChunks())
                    bytes += chunk.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(SystemAudioConversion)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
