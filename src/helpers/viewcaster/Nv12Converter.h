#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers/viewcaster/Nv12Picture.h"

namespace vessik {

// Converts captured BGRX pixels (X11 ZPixmap, 32 bits per pixel, byte order B G R X) to NV12 in
// BT.709 limited range, each chroma sample the mean of its 2x2 block. Pictures of 1080 rows and
// more are split into bands converted in parallel by workers that live as long as the converter.
class Nv12Converter {
public:
    // workers = 0: one per processor, at most 4 (beyond that the memory bus is the limit).
    explicit Nv12Converter(unsigned workers = 0);
    ~Nv12Converter();
    Nv12Converter(const Nv12Converter&) = delete;
    Nv12Converter& operator=(const Nv12Converter&) = delete;

    // False when the size is odd or not positive, or `stride` is below width * 4; `out` must have
    // the same width and height.
    bool convert(const std::uint8_t* bgrx, std::size_t stride, int width, int height, Nv12Picture& out);

    static constexpr int kParallelFromHeight = 1080;

private:
    struct Job {
        const std::uint8_t* bgrx = nullptr;
        std::size_t stride = 0;
        Nv12Picture* out = nullptr;
        int bands = 0;
    };
    void convertBand(const Job& job, int band) const;
    void work(int index);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    Job m_job;
    std::uint64_t m_generation = 0;
    int m_pending = 0;
    bool m_ending = false;
    std::vector<std::thread> m_workers;
};

}  // namespace vessik
