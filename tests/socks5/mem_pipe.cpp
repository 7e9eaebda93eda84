#include "socks5/mem_pipe.h"

#include <algorithm>

namespace vantrel::testing {

struct MemConn::Direction {
  explicit Direction(size_t cap) : capacity(cap) {}
  const size_t capacity;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> data;
  ErrorPtr writer_done;        // the writing end stopped sending: readers get this after the data
  bool writer_closed = false;  // the writing end was closed: its own writes fail
  bool reader_closed = false;  // the reading end was closed: its reads fail, writes to it fail
};

MemConn::MemConn(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
    : in_(std::move(in)), out_(std::move(out)) {}

IoResult MemConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  std::unique_lock lock(in_->mu);
  in_->cv.wait(lock, [&] { return in_->reader_closed || !in_->data.empty() || in_->writer_done; });
  if (in_->reader_closed) return {0, Error::Wrap(errPipeClosed())};
  if (in_->data.empty()) return {0, in_->writer_done};
  size_t n = std::min(buf.size(), in_->data.size());
  std::copy_n(in_->data.begin(), n, buf.begin());
  in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
  in_->cv.notify_all();
  return {n, nullptr};
}

IoResult MemConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  std::unique_lock lock(out_->mu);
  while (done < buf.size()) {
    out_->cv.wait(lock, [&] {
      return out_->writer_closed || out_->reader_closed || out_->writer_done ||
             out_->data.size() < out_->capacity;
    });
    if (out_->writer_closed || out_->reader_closed || out_->writer_done) {
      return {done, Error::Wrap(errPipeClosed())};
    }
    size_t n = std::min(buf.size() - done, out_->capacity - out_->data.size());
    out_->data.insert(out_->data.end(), buf.begin() + static_cast<std::ptrdiff_t>(done),
                      buf.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    out_->cv.notify_all();
  }
  return {done, nullptr};
}

ErrorPtr MemConn::Close() {
  {
    std::lock_guard lock(in_->mu);
    if (in_->reader_closed) return Error::Wrap(errPipeClosed());
    in_->reader_closed = true;
    in_->cv.notify_all();
  }
  std::lock_guard lock(out_->mu);
  out_->writer_closed = true;
  if (!out_->writer_done) out_->writer_done = Error::Wrap(errEOF());
  out_->cv.notify_all();
  return nullptr;
}

void MemConn::CloseWrite(ErrorPtr err) {
  std::lock_guard lock(out_->mu);
  if (!out_->writer_done) out_->writer_done = err ? err : Error::Wrap(errEOF());
  out_->cv.notify_all();
}

size_t MemConn::Unread() const {
  std::lock_guard lock(in_->mu);
  return in_->data.size();
}

bool MemConn::closed() const {
  std::lock_guard lock(in_->mu);
  return in_->reader_closed;
}

std::pair<std::shared_ptr<MemConn>, std::shared_ptr<MemConn>> MemPipe(size_t capacity) {
  auto a_to_b = std::make_shared<MemConn::Direction>(capacity);
  auto b_to_a = std::make_shared<MemConn::Direction>(capacity);
  return {std::make_shared<MemConn>(b_to_a, a_to_b), std::make_shared<MemConn>(a_to_b, b_to_a)};
}

}  // namespace vantrel::testing
