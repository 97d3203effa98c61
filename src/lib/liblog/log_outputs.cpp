// The output table of the logger: log file, remote syslog and UDP record log, and the record
// hook, installed by the program before it configures the logger.
#include "libbsv/bsv.h"
#include "liblog/log2.h"

namespace {

int32_t file_open(log2_ctx* ctx, const char* name) { return log_file_open(ctx, name); }
int32_t file_dir(log2_ctx* ctx, const char* dir) { return log_file_set_dir(ctx, dir); }
int32_t file_size(log2_ctx* ctx, int32_t n) { return log_file_set_size(ctx, n); }
int32_t file_max_num(log2_ctx* ctx, int32_t n) { return log_file_purge(ctx, n); }
int32_t file_key(log2_ctx* ctx, const char* key) { return log_file_set_key(ctx, key); }
int32_t file_mode(log2_ctx* ctx, const char* mode) { return log_file_set_mode(ctx, mode); }

constexpr log2_outputs kOutputs{
    .file_open = file_open,
    .file_dir = file_dir,
    .file_size = file_size,
    .file_max_num = file_max_num,
    .file_key = file_key,
    .file_mode = file_mode,
    .file_write = log_file_write,
    .file_flush = log_file_flush,
    .file_close = log_file_close,
    .syslog_open = log_net_open,
    .syslog_write = syslog_write,
    .syslog_close = log_net_close,
    .bsv_udp_open = log_bsv_udp_open,
    .bsv_udp_close = log_bsv_udp_close,
    .registry_free = bsv_reg_exit,
    .bsv_udp_key = log_bsv_udp_set_key,
};

}  // namespace

void log2_outputs_install()
{
    log2_set_outputs(&kOutputs);
    log2_set_bsv_hook(bsv_log_hook);
}
