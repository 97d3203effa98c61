// zqdd: the program's entry point. Fills the application record, starts the platform, configures
// the logger from zqdd.ini beside the executable, turns the arguments into the option record,
// runs exactly one job and shuts everything down in reverse order. The exit status is the job's
// result class without its sign.
#define LOG_TAG "dd_a"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libconf/conf.h"
#include "libdd/dd.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/os/pal_file.h"
#include "libpal/string/pal_str.h"
#include "libpal/tframe/app/pal_app.h"
#include "liblog/log2.h"

namespace {

// The longest argument: a keyword and a device name.
constexpr size_t k_arg_max = DD_URL_MAX + 64;

void log_text_cmd(uint32_t cmd, const char* text)
{
    log2_ioctl(nullptr, cmd, reinterpret_cast<uintptr_t>(text), 0);
}

// Start-up steps 3 and 4: the logger, configured from zqdd.ini next to the executable; the
// console shows errors only unless ZQ_SH_DBG asks for the debug lines.
void logger_init()
{
    char dir[4096];
    char ini[8192];
    if (os_exe_get_dir(dir, sizeof(dir)) != 0)
        dir[0] = '\0';
    str_sprintf_s(ini, sizeof(ini), "%s/zqdd.ini", dir);
    log_text_cmd(LOG2_CMD_LEVEL_STR, "dbg");
    log_text_cmd(LOG2_CMD_FLAGS_STR, "time|tid|func");
    // The ini reader is installed explicitly: a self-registering object in a static library
    // would be dropped by the linker.
    conf_log2_install();
    log2_init(ini, nullptr);
    log_text_cmd(LOG2_CMD_CON_LEVEL_STR, "dbg");
    if (os_getenv_int("ZQ_SH_DBG") == 0)
        log_text_cmd(LOG2_CMD_CON_LEVEL_STR, "err");
}

// What the job printed on standard output (digest lines, the diff report) must have arrived:
// a failed write or flush of it fails a job that had succeeded.
int check_stdout(int status)
{
    dd_stdout_flush();
    const int eno = dd_stdout_errno();
    if (eno == 0)
        return status;
    std::fprintf(stderr, "write [/dev/stdout] error: %s\n", std::strerror(eno));
    std::fflush(stderr);
    return status == 0 ? 1 : status;
}

// Ends the process before a job exists, through the same shutdown as a normal end.
int early_exit(int status)
{
    status = check_stdout(status);
    dd_opt_free(&g_dd_opt);
    log_dbg("<== ret=%d\n", status);
    log2_exit(nullptr);
    app_exit();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // 0. Closed standard descriptors get placeholders before anything opens one, so no pipe or
    // file of the program is mistaken for standard input or output.
    os_std_fds_guard();

    // 1. The application record.
    g_app.app_name = DD_APP_NAME;
    g_app.app_ver = DD_APP_VER;
    g_app.ver_id = DD_APP_VER_ID;
    g_app.app_ver_date = DD_APP_DATE;
    g_app.app_desc = DD_APP_DESC;
    g_app.sig_proc.store(dd_signal_callback);

    // No keyword takes a value longer than a device name: a longer argument is refused here,
    // with one line. A command line too long for the platform's copy is not handed to it (it
    // would only be dropped there, with a stack dump).
    size_t joined = 0;
    for (int i = 1; i < argc; ++i) {
        const size_t n = std::strlen(argv[i]);
        if (n > k_arg_max) {
            std::fprintf(stderr, "argument %d of %zu bytes error: at most %zu bytes\n", i, n, k_arg_max);
            return 1;
        }
        joined += n + 1;
    }

    // 2. The platform.
    const bool fits = argc > 0 && joined + std::strlen(argv[0]) < sizeof(g_app.cmdline);
    app_opt_init(fits ? argc : 0, argv);

    // 3, 4. The logger, with its file, syslog and UDP record outputs installed first.
    log2_outputs_install();
    logger_init();

    // 5. The command line, with the secrets of every device name hidden.
    char cmd[4096];
    dd_cmdline_hide(argc, argv, cmd, sizeof(cmd));
    log_dbg("cmd=[%s]", cmd);
    log_dbg("ver=[%s] date=[%s]", DD_APP_VER, DD_APP_DATE);

    // 6. Defaults.
    dd_opt_init(&g_dd_opt);

    // 7. The version.
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("%s\n", DD_APP_VER);
        std::fflush(stdout);
        return early_exit(0);
    }

    // 8. The arguments, in order.
    for (int i = 1; i < argc; ++i) {
        const int32_t r = dd_opt_apply(&g_dd_opt, argv[i]);
        if (r == -1)
            dd_usage();
        if (r != 0)
            return early_exit(1);  // a refused value; its message is printed
    }

    // 9. The block library.
    dd_lib_init();

    // 10. The job.
    dd_ctx* job = dd_open();
    if (job == nullptr)
        log_crit("dd_open error\n");
    dd_job.store(job);

    // 11. Set-up, then the wait for the worker's result.
    int32_t result = dd_work(job, &g_dd_opt);
    if (result == 0)
        result = dd_wait_stop(job);

    // Shutdown in reverse order.
    dd_job_clear();
    dd_close(job);
    result = check_stdout(result);
    dd_lib_exit();
    dd_opt_free(&g_dd_opt);
    log_dbg("<== ret=%d\n", result);
    log2_exit(nullptr);
    app_exit();
    return result;
}
