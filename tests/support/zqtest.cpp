/*
 * Routes the default logger's lines into the newest live capture and lets tests search them. The
 * logger calls a static function, which finds the current capture through a global pointer and
 * appends a copy of the line under that capture's own mutex. Each capture remembers the one it
 * replaced, so nested captures must be destroyed in reverse order of creation. Locks are taken
 * global first, then per capture; the query methods take only the latter.
 */
#include "zqtest.h"
#include "testfs.h"

#include <atomic>

namespace zqtest {

namespace {
// The capture that receives lines; the logger's callbacks are plain functions.
// g_mu orders a capture's removal after every callback still using it.
std::atomic<LogCapture*> g_current{nullptr};
std::mutex g_mu;
}  // namespace

LogCapture::LogCapture(bool silence_console)
{
    log2_ctx* ctx = log2_get_ctx(nullptr);
    // With no context the member defaults stand: null callbacks and console on.
    if (ctx != nullptr) {
        prev_high_ = ctx->cb_high;
        prev_low_ = ctx->cb_low;
        prev_console_on_ = ctx->console_on;
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        prev_capture_ = g_current.exchange(this);
    }
    log2_ioctl(nullptr, LOG2_CMD_CB_LOW, reinterpret_cast<uint64_t>(&LogCapture::on_line), 0);
    log2_ioctl(nullptr, LOG2_CMD_CB_HIGH, reinterpret_cast<uint64_t>(&LogCapture::on_line), 0);
    if (silence_console) {
        silenced_ = true;
        log2_ioctl(nullptr, LOG2_CMD_CON_ON, 0, 0);
    }
}

LogCapture::~LogCapture()
{
    if (level_changed_)
        log2_ioctl(nullptr, LOG2_CMD_LEVEL, static_cast<uint64_t>(static_cast<int64_t>(prev_level_)), 0);
    if (silenced_)
        log2_ioctl(nullptr, LOG2_CMD_CON_ON, prev_console_on_, 0);
    log2_ioctl(nullptr, LOG2_CMD_CB_HIGH, reinterpret_cast<uint64_t>(prev_high_), 0);
    log2_ioctl(nullptr, LOG2_CMD_CB_LOW, reinterpret_cast<uint64_t>(prev_low_), 0);
    // Waits for a callback still inside on_line, which holds g_mu while it uses the capture;
    // without this, the members could be destroyed during add().
    std::lock_guard<std::mutex> g(g_mu);
    g_current.store(prev_capture_);
}

void LogCapture::on_line(int32_t level, const char* tag, const char* line, int32_t len)
{
    // Held through add(), so nothing in there may log: this mutex isn't recursive.
    std::lock_guard<std::mutex> g(g_mu);
    LogCapture* cap = g_current.load();
    if (cap != nullptr)
        cap->add(level, tag, line, len);
}

void LogCapture::add(int32_t level, const char* tag, const char* line, int32_t len)
{
    LogLine l;
    // Keeps the low byte only, so 0x103 is stored as 3 and matches count(3, ...).
    l.level = level & 0xff;
    l.tag = tag != nullptr ? tag : "";
    // A negative len means the line is NUL-terminated and gets measured here.
    if (line != nullptr)
        l.text.assign(line, len >= 0 ? static_cast<size_t>(len) : std::string_view(line).size());
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(std::move(l));
}

bool LogCapture::contains(std::string_view text) const
{
    return count(text) > 0;
}

bool LogCapture::contains(int32_t level, std::string_view text) const
{
    return count(level, text) > 0;
}

// Counts lines, not occurrences: "retry retry" adds one. An empty text matches every line.
size_t LogCapture::count(std::string_view text) const
{
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const LogLine& l : lines_)
        if (l.text.find(text) != std::string::npos)
            ++n;
    return n;
}

size_t LogCapture::count(int32_t level, std::string_view text) const
{
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const LogLine& l : lines_)
        if (l.level == level && l.text.find(text) != std::string::npos)
            ++n;
    return n;
}

// Returns a copy, so callers can iterate while other threads log.
std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

std::string LogCapture::text() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::string all;
    for (const LogLine& l : lines_)
        all += l.text;
    return all;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
}

void LogCapture::set_level(int32_t level)
{
    // Only the first successful read is saved: going from 3 to 5 to 7 still restores 3.
    if (!level_changed_) {
        int32_t cur = 0;
        if (log2_ioctl(nullptr, LOG2_CMD_GET_LEVEL, reinterpret_cast<uint64_t>(&cur), sizeof(cur)) == 0) {
            prev_level_ = cur;
            level_changed_ = true;
        }
    }
    log2_ioctl(nullptr, LOG2_CMD_LEVEL, static_cast<uint64_t>(static_cast<int64_t>(level)), 0);
}

// The caller gets no exit status, only the text.
std::string run_output(const std::string& cmd)
{
    std::string out;
    run_capture(cmd, &out);
    return out;
}

}  // namespace zqtest
