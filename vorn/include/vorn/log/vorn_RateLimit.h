// vorn_RateLimit: rate-limited log statements. Each statement (source file,
// line and a caller's key) counts its occurrences; it is written up to its
// limit, announces once at the limit that it will be suppressed, and is only
// counted afterwards.
//
// The operations are the logger's (Logger::log_limited_check and
// Logger::log_limited_p, defined in vorn_RateLimit.cpp); this header adds the
// statement macro.
// Threads: any thread. Counting happens under vorn_logger_lock; records go
// through Logger::log_async_p outside it.
#pragma once

#include <sstream>
#include <string>

#include "vorn/log/vorn_Logger.h"

#define VORN_LIMITED_STR2_(x) #x
#define VORN_LIMITED_STR_(x) VORN_LIMITED_STR2_(x)

// A statement written at most `limit` times per process; the occurrence is
// counted whatever the level, the text is built only when it is written.
//
//   VORN_LOG_LIMITED(vorn::VORN_LOG_WARN, 10, "timer id " << id << " invalid");
#define VORN_LOG_LIMITED(level, limit, ...)                                                       \
    do {                                                                                          \
        const ::vorn::LogLevel vorn_lim_lvl_ = static_cast<::vorn::LogLevel>(level);              \
        const unsigned vorn_lim_limit_ = (limit);                                                 \
        const std::string vorn_lim_key_(__FILE__ ":" VORN_LIMITED_STR_(__LINE__));                \
        unsigned vorn_lim_count_ = 0;                                                             \
        if (::vorn::Logger::log_limited_check(vorn_lim_limit_, __FILE__, __LINE__, vorn_lim_key_, \
                                              vorn_lim_count_) &&                                 \
            ::vorn::Logger::pass_minimum_log_setting_p(vorn_lim_lvl_)) {                          \
            ::vorn::Detail::LogStatement vorn_lim_st_;                                            \
            ::vorn::Detail::VornOStream::_vorn_log_context(vorn_lim_st_.stream()) << __VA_ARGS__; \
            const std::string& vorn_lim_text_ = vorn_lim_st_.text();                              \
            ::vorn::Logger::log_limited_p(vorn_lim_lvl_, __FILE__, __LINE__,                      \
                                          vorn_lim_text_.data(), vorn_lim_text_.size(),           \
                                          vorn_lim_limit_, vorn_lim_key_, vorn_lim_count_);       \
        }                                                                                         \
    } while (0)
