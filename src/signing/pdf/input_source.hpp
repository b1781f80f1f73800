#pragma once
// qpdf input over an open file descriptor: positioned reads (pread) through a
// small block cache. qpdf seeks for every object it loads; its stdio-based
// source turns each of those into system calls, which dominates reading
// documents of many small objects.
#include <memory>
#include <string>
#include <vector>

#include <qpdf/InputSource.hh>

namespace signing::pdf {

class PreadInputSource final : public InputSource {
public:
    // Does not take ownership of `fd`; `size` is the file's length.
    PreadInputSource(int fd, qpdf_offset_t size, std::string name);

    qpdf_offset_t findAndSkipNextEOL() override;
    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return pos_; }
    void seek(qpdf_offset_t offset, int whence) override;
    void rewind() override { pos_ = 0; }
    size_t read(char* buffer, size_t length) override;
    void unreadCh(char) override { --pos_; }

private:
    // Makes the cache hold the block containing `offset`; false at the end.
    bool load(qpdf_offset_t offset);

    int fd_;
    qpdf_offset_t size_;
    std::string name_;
    qpdf_offset_t pos_ = 0;
    std::vector<char> block_;
    qpdf_offset_t block_start_ = 0;
    std::size_t block_len_ = 0;
};

}  // namespace signing::pdf
