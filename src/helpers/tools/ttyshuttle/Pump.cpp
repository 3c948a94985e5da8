#include "helpers/tools/ttyshuttle/Pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "helpers/tools/ttyshuttle/ChildStop.h"
#include "helpers/tools/ttyshuttle/FrameHeader.h"
#include "helpers/tools/ttyshuttle/StatusLine.h"

namespace vessik::ttyshuttle {
namespace {

constexpr int kAckFd = 3;
constexpr std::size_t kOutputSize = 65536;
constexpr std::size_t kMaxPayload = FrameHeader::kMaxPayload;
constexpr std::size_t kHeaderSize = FrameHeader::kSize;
constexpr std::size_t kAckSize = 16;
constexpr std::size_t kPlainChunk = 8192;
// The command's unread input stays below this, fed in small pieces, so an acknowledged frame
// is never far ahead of what the command has actually taken.
constexpr int kQueueLimit = 512;
constexpr std::size_t kQueuePiece = 128;
constexpr int kFullQueuePollMs = 5;
constexpr int kIdlePollMs = 100;
constexpr int kUnseenPollMs = 1;
constexpr int64_t kDrainMs = 2000;
constexpr char kHello[] = "QIBACK01";

enum Slot { kStdin, kTerminal, kStdout, kAck, kSlots };

bool transient(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void putBig64(unsigned char* out, uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<unsigned char>(value & 0xff);
}

// Every buffer of the relay, fixed in size; the loop allocates nothing.
struct Relay {
    bool framed = false;

    unsigned char output[kOutputSize];
    std::size_t outputLength = 0;
    std::size_t outputWritten = 0;

    unsigned char input[kMaxPayload];
    std::size_t pending = 0;    // plain: bytes of the last chunk; framed: the frame's payload length
    std::size_t delivered = 0;  // of `pending`, written into the terminal

    unsigned char header[kHeaderSize];
    std::size_t headerCount = 0;
    std::size_t payloadReceived = 0;
    uint64_t lastSequence = 0;
    uint64_t currentSequence = 0;

    // A piece written to the master that the slave's count may not show yet.
    bool pieceUnseen = false;
    int queuedBeforePiece = 0;
    int64_t pieceWrittenAt = 0;

    unsigned char ack[kAckSize];
    std::size_t ackLength = 0;
    std::size_t ackWritten = 0;

    bool outputPending() const { return outputWritten < outputLength; }
    bool ackPending() const { return ackWritten < ackLength; }
    bool frameReceived() const { return headerCount == kHeaderSize && payloadReceived == pending; }

    // Input is ready for the terminal; a frame only once it has been received whole.
    bool terminalInputReady() const {
        if (delivered >= pending) return false;
        return !framed || frameReceived();
    }

    // Standard input is not read while earlier input is still on its way.
    bool inputMustWait() const {
        if (framed) return ackPending() || (frameReceived() && delivered < pending);
        return delivered < pending;
    }

    void queueHello(long pid) {
        std::memcpy(ack, kHello, 8);
        putBig64(ack + 8, static_cast<uint64_t>(static_cast<int64_t>(pid)));
        ackLength = kAckSize;
        ackWritten = 0;
    }

    void notePiece(int queuedBefore) {
        pieceUnseen = true;
        queuedBeforePiece = queuedBefore;
        pieceWrittenAt = monotonicMs();
    }

    // The frame's last byte is in the terminal: acknowledge it and make room for the next.
    void completeFrame() {
        putBig64(ack, currentSequence);
        putBig64(ack + 8, pending);
        ackLength = kAckSize;
        ackWritten = 0;
        lastSequence = currentSequence;
        headerCount = 0;
        payloadReceived = 0;
        pending = 0;
        delivered = 0;
    }

    // False when the completed header breaks the frame rules.
    bool acceptHeader() {
        const auto decoded = FrameHeader::decode(header, lastSequence);
        if (!decoded) return false;
        currentSequence = decoded->sequence;
        pending = decoded->length;
        payloadReceived = 0;
        delivered = 0;
        return true;
    }
};

Relay relay;

// One write of the unwritten rest of a buffer; false on a failure that ends the relay.
bool writeRest(int fd, const unsigned char* bytes, std::size_t length, std::size_t& written) {
    const ssize_t n = ::write(fd, bytes + written, length - written);
    if (n < 0) return transient(errno);
    written += static_cast<std::size_t>(n);
    return true;
}

// Linux hands bytes written to the master over to the slave's line discipline from a kernel
// worker, so FIONREAD can miss a piece just written. Polling the slave makes the kernel finish
// that hand-over when the queue looks empty: "no input" then really means none.
bool slaveHasInput(int slave) {
    pollfd probe{slave, POLLIN, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLIN) != 0;
}

constexpr short kTrouble = POLLERR | POLLHUP | POLLNVAL;

// Reads what standard input offers for the current frame or chunk. False ends the relay.
bool readStandardInput(Relay& r) {
    ssize_t n = 0;
    if (!r.framed) {
        n = ::read(STDIN_FILENO, r.input, kPlainChunk);
    } else if (r.headerCount < kHeaderSize) {
        n = ::read(STDIN_FILENO, r.header + r.headerCount, kHeaderSize - r.headerCount);
    } else {
        n = ::read(STDIN_FILENO, r.input + r.payloadReceived, r.pending - r.payloadReceived);
    }
    if (n == 0) {
        // The caller is gone: a partly received frame is dropped with it.
        beginStop();
        return false;
    }
    if (n < 0) return transient(errno);

    const auto count = static_cast<std::size_t>(n);
    if (!r.framed) {
        r.pending = count;
        r.delivered = 0;
    } else if (r.headerCount < kHeaderSize) {
        r.headerCount += count;
        if (r.headerCount == kHeaderSize && !r.acceptHeader()) {
            report_error("FRAME", 0);
            return false;
        }
    } else {
        r.payloadReceived += count;
    }
    return true;
}

}  // namespace

int pump(UniqueFd terminal, bool framed, UniqueFd inputQueue) {
    Relay& r = relay;
    r.framed = framed;
    const int master = terminal.get();

    if (!setNonBlocking(master) || !setNonBlocking(STDIN_FILENO) || !setNonBlocking(STDOUT_FILENO) ||
        (framed && !setNonBlocking(kAckFd))) {
        report_error("IPC", errno);
        beginStop();
    }
    if (framed) r.queueHello(child_pid);

    const pid_t child = child_pid;
    bool reaped = false;
    bool statusKnown = false;
    int waitStatus = 0;
    int64_t exitTime = 0;
    bool terminalOpen = true;

    while (!stopping && (terminalOpen || r.outputPending())) {
        if (!reaped) {
            const pid_t got = ::waitpid(child, &waitStatus, WNOHANG);
            if (got == child || (got < 0 && errno != EINTR)) {
                reaped = true;
                statusKnown = got == child;
                child_pid = -1;
                exitTime = monotonicMs();
                // The slave must close everywhere for the master to report the terminal closed.
                inputQueue.reset();
            }
        }
        if (reaped && monotonicMs() - exitTime > kDrainMs) break;

        bool writeWanted = terminalOpen && r.terminalInputReady();
        int timeout = kIdlePollMs;
        int queued = 0;
        if (writeWanted && inputQueue) {
            const bool emptied = r.pieceUnseen && !slaveHasInput(inputQueue.get());
            if (::ioctl(inputQueue.get(), FIONREAD, &queued) != 0) {
                report_error("INPUT_QUEUE", errno);
                break;
            }
            if (r.pieceUnseen &&
                (emptied || queued > r.queuedBeforePiece || monotonicMs() - r.pieceWrittenAt >= kFullQueuePollMs)) {
                r.pieceUnseen = false;
            }
            if (r.pieceUnseen) {
                writeWanted = false;
                timeout = kUnseenPollMs;
            } else if (queued >= kQueueLimit) {
                writeWanted = false;
                timeout = kFullQueuePollMs;
            }
        }

        short terminalEvents = 0;
        if (terminalOpen) {
            if (writeWanted) terminalEvents |= POLLOUT;
            if (!r.outputPending()) terminalEvents |= POLLIN;
        }
        // Framed input that must wait is still watched, for a hang-up only: a caller that went
        // away ends the relay even when the command never takes the input.
        const bool inputWaits = r.inputMustWait();
        const bool watchHangUp = inputWaits && framed;
        pollfd fds[kSlots] = {
            {inputWaits && !framed ? -1 : STDIN_FILENO, watchHangUp ? short{POLLRDHUP} : short{POLLIN}, 0},
            {terminalEvents != 0 ? master : -1, terminalEvents, 0},
            {r.outputPending() ? STDOUT_FILENO : -1, POLLOUT, 0},
            {framed && r.ackPending() ? kAckFd : -1, POLLOUT, 0},
        };
        if (::poll(fds, kSlots, timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stopping) break;

        if (fds[kStdout].fd >= 0 && fds[kStdout].revents != 0) {
            if (fds[kStdout].revents & kTrouble) break;
            if (!writeRest(STDOUT_FILENO, r.output, r.outputLength, r.outputWritten)) break;
        }
        if (fds[kAck].fd >= 0 && fds[kAck].revents != 0) {
            if (fds[kAck].revents & kTrouble) break;
            if (!writeRest(kAckFd, r.ack, r.ackLength, r.ackWritten)) break;
        }

        bool terminalClosedNow = false;
        const short terminalSeen = fds[kTerminal].fd >= 0 ? fds[kTerminal].revents : 0;
        if (!r.outputPending() && (terminalSeen & (POLLIN | POLLERR | POLLHUP))) {
            const ssize_t n = ::read(master, r.output, kOutputSize);
            if (n > 0) {
                r.outputLength = static_cast<std::size_t>(n);
                r.outputWritten = 0;
            } else if (n == 0 || !transient(errno)) {
                // Linux reports EIO once the last slave descriptor has closed: the terminal is gone.
                terminalOpen = false;
                terminalClosedNow = true;
            }
        }

        if (!terminalClosedNow && writeWanted && (terminalSeen & POLLOUT)) {
            const std::size_t remaining = r.pending - r.delivered;
            const std::size_t piece = inputQueue ? std::min(remaining, kQueuePiece) : remaining;
            const ssize_t n = ::write(master, r.input + r.delivered, piece);
            if (n < 0) {
                if (!transient(errno)) break;
            } else {
                r.delivered += static_cast<std::size_t>(n);
                if (inputQueue) r.notePiece(queued);
                if (framed && r.delivered == r.pending) r.completeFrame();
            }
        }

        if (watchHangUp && fds[kStdin].revents != 0) {
            // The end of input: what is not yet delivered is dropped, as at end of file. An
            // acknowledgement queued in this very pass still gets one chance to go out.
            if (r.ackPending()) writeRest(kAckFd, r.ack, r.ackLength, r.ackWritten);
            beginStop();
            break;
        }
        if (!watchHangUp && fds[kStdin].fd >= 0 && (fds[kStdin].revents & (POLLIN | kTrouble))) {
            if (!readStandardInput(r)) break;
        }
    }

    inputQueue.reset();
    terminal.reset();
    if (!reaped) statusKnown = stopSequence(child, waitStatus);

    if (!statusKnown) return 1;
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) reportSignal(WTERMSIG(waitStatus));
    return 1;
}

}  // namespace vessik::ttyshuttle
