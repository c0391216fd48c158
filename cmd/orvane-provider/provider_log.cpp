#include "cmd/orvane-provider/provider_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/pattern_formatter.h>

#include "lib/files/files.h"

namespace orvane::provider_log {

std::filesystem::path file_for(const std::filesystem::path& state_root) {
  return state_root / "log" / "provider.log";
}

tl::expected<std::shared_ptr<RotatingFileSink>, std::string> RotatingFileSink::open(
    std::filesystem::path file, std::size_t bound) {
  const auto dir = file.parent_path();
  if (!files::create_directories(dir, 0700)) return tl::unexpected("cannot make " + dir.string());
  // A folder made earlier with a looser mode is closed too: the log names hosts and accounts.
  if (::chmod(dir.c_str(), 0700) != 0)
    return tl::unexpected("cannot close " + dir.string() + ": " + std::strerror(errno));
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(file), bound));
  if (!sink->reopen())
    return tl::unexpected("cannot open " + sink->file_.string() + ": " + std::strerror(errno));
  sink->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%f%z %l [%n] %v"));
  return sink;
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFileSink::reopen() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  // Not a regular file of ours (a link, a device, another user's): not written.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ::fchmod(fd_, 0600) != 0) {
    int err = errno != 0 ? errno : EPERM;
    ::close(fd_);
    fd_ = -1;
    errno = err;
    return false;
  }
  size_ = static_cast<std::size_t>(st.st_size);
  return true;
}

void RotatingFileSink::rotate() {
  auto older = file_;
  older += ".1";
  // The previous generation goes; a failed rename keeps writing to the full file rather than
  // losing lines.
  if (::rename(file_.c_str(), older.c_str()) != 0) return;
  reopen();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (fd_ >= 0 && size_ > 0 && size_ + line.size() > bound_) rotate();
  if (fd_ < 0) return;
  const char* at = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::size_t>(n);
  }
}

}  // namespace orvane::provider_log
