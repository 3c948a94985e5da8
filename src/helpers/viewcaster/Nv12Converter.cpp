#include "helpers/viewcaster/Nv12Converter.h"

#include <algorithm>

namespace vessik {

namespace {

// BT.709 limited range, coefficients scaled by 2^16.
constexpr std::int32_t kYR = 11966, kYG = 40254, kYB = 4064;
constexpr std::int32_t kUR = -6596, kUG = -22189, kUB = 28785;
constexpr std::int32_t kVR = 28784, kVG = -26145, kVB = -2639;

// Plain loops over restrict pointers so the compiler vectorises them; built for AVX2 as well
// as the baseline, picked at load time.
__attribute__((target_clones("avx2", "default"))) void lumaRow(const std::uint8_t* __restrict src,
                                                               std::uint8_t* __restrict dst, int width) {
    for (int x = 0; x < width; ++x) {
        const std::int32_t b = src[4 * x], g = src[4 * x + 1], r = src[4 * x + 2];
        dst[x] = static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + (16 << 16) + (1 << 15)) >> 16);
    }
}

__attribute__((target_clones("avx2", "default"))) void chromaRow(const std::uint8_t* __restrict top,
                                                                 const std::uint8_t* __restrict bottom,
                                                                 std::uint8_t* __restrict dst, int width) {
    for (int x = 0; x < width / 2; ++x) {
        const int i = 8 * x;
        const std::int32_t b = top[i] + top[i + 4] + bottom[i] + bottom[i + 4];
        const std::int32_t g = top[i + 1] + top[i + 5] + bottom[i + 1] + bottom[i + 5];
        const std::int32_t r = top[i + 2] + top[i + 6] + bottom[i + 2] + bottom[i + 6];
        // The sums are four samples each: scale by 2^18 instead of 2^16.
        dst[2 * x] = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + (128 << 18) + (1 << 17)) >> 18);
        dst[2 * x + 1] = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + (128 << 18) + (1 << 17)) >> 18);
    }
}

}  // namespace

Nv12Converter::Nv12Converter(unsigned workers) {
    if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // The calling thread converts one band itself.
    for (unsigned i = 1; i < workers; ++i) m_workers.emplace_back([this, i] { work(static_cast<int>(i)); });
}

Nv12Converter::~Nv12Converter() {
    {
        std::lock_guard guard(m_mutex);
        m_ending = true;
    }
    m_wake.notify_all();
    for (auto& worker : m_workers) worker.join();
}

bool Nv12Converter::convert(const std::uint8_t* bgrx, std::size_t stride, int width, int height, Nv12Picture& out) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return false;
    if (stride < static_cast<std::size_t>(width) * 4) return false;
    if (out.width != width || out.height != height) return false;

    Job job{bgrx, stride, &out, 1};
    if (height < kParallelFromHeight || m_workers.empty()) {
        convertBand(job, 0);
        return true;
    }
    job.bands = static_cast<int>(m_workers.size()) + 1;
    {
        std::lock_guard guard(m_mutex);
        m_job = job;
        m_pending = job.bands - 1;
        ++m_generation;
    }
    m_wake.notify_all();
    convertBand(job, 0);
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [this] { return m_pending == 0; });
    return true;
}

// Bands are whole row pairs, so each chroma row belongs to exactly one band.
void Nv12Converter::convertBand(const Job& job, int band) const {
    const int pairs = job.out->height / 2;
    const int first = pairs * band / job.bands;
    const int last = pairs * (band + 1) / job.bands;
    const int width = job.out->width;
    const auto w = static_cast<std::size_t>(width);
    for (int pair = first; pair < last; ++pair) {
        const auto row = static_cast<std::size_t>(pair) * 2;
        const std::uint8_t* top = job.bgrx + row * job.stride;
        const std::uint8_t* bottom = top + job.stride;
        lumaRow(top, job.out->luma.data() + row * w, width);
        lumaRow(bottom, job.out->luma.data() + (row + 1) * w, width);
        chromaRow(top, bottom, job.out->chroma.data() + static_cast<std::size_t>(pair) * w, width);
    }
}

void Nv12Converter::work(int index) {
    std::uint64_t seen = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_ending || m_generation != seen; });
        if (m_ending) return;
        seen = m_generation;
        const Job job = m_job;
        lock.unlock();
        convertBand(job, index);
        lock.lock();
        if (--m_pending == 0) m_done.notify_one();
    }
}

}  // namespace vessik
