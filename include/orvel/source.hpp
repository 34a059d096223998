// Byte sources the reader parses from.
#pragma once

#include <cstdint>
#include <memory>

namespace orvel {

class Source {
public:
    virtual ~Source() = default;
    virtual int64_t size() const = 0;
    // Copies length bytes at position; returns length, or 0 (copying nothing
    // useful) when the range does not lie within the source or cannot be read.
    virtual int64_t read(int64_t position, void* destination, int64_t length) const = 0;
    // The whole content when it is addressable in memory for the source's
    // life; null for a source that is only read through read().
    virtual const uint8_t* data() const = 0;
};

// A view of memory owned by someone else; never copies it.
class MemorySource final : public Source {
public:
    MemorySource(const uint8_t* base, int64_t length) : base_(base), length_(length) {}
    int64_t size() const override { return length_; }
    int64_t read(int64_t position, void* destination, int64_t length) const override;
    const uint8_t* data() const override { return base_; }

private:
    const uint8_t* base_;
    int64_t length_;
};

// A regular file read by positioned reads of its open descriptor. Its bytes
// are never mapped: when the file is cut short or fails later, a read returns
// 0 instead of faulting. size() is the size the file had when it was opened.
class FileSource final : public Source {
public:
    // Opens path read-only without blocking and without becoming anyone's
    // terminal; null for a missing or unreadable path and for anything but a
    // non-empty regular file (a directory, FIFO, socket or device).
    static std::unique_ptr<FileSource> open(const char* path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    int64_t size() const override { return identity_.size; }
    int64_t read(int64_t position, void* destination, int64_t length) const override;
    const uint8_t* data() const override { return nullptr; }

    // Whether the descriptor still shows the file as it was opened: the same
    // device, inode, size and modification time (to the nanosecond). A file
    // replaced by renaming another over its path keeps its identity: the
    // descriptor still names the file that was opened.
    bool unchanged() const;

private:
    struct Identity {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t modifiedSeconds = 0;
        int64_t modifiedNanoseconds = 0;
        bool operator==(const Identity&) const = default;
    };
    FileSource(int fd, const Identity& identity) : fd_(fd), identity_(identity) {}
    static bool identify(int fd, Identity& out);

    int fd_;
    Identity identity_;
};

}  // namespace orvel
