// The application record and the frame's start and end of a program.
#define LOG_TAG "pal"

#include <cstring>

#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/os/pal_host.h"
#include "libpal/os/pal_proc.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_path.h"
#include "libpal/tframe/app/pal_app.h"
#include "liblog/log2.h"

// Shared by both calls below: the hooks are read from this record, app_opt_init joins the
// arguments into its cmdline, and app_exit takes exit_proc out of it.
app_info g_app;
app_opt_strs g_app_opt;

namespace {

void opt_strs_free(app_opt_strs* o)
{
    char** fields[] = {&o->conf_file, &o->log_file, &o->log_dir,  &o->log_level,
                       &o->log_flags, &o->con_level, &o->syslog,  &o->bsv_udp,
                       &o->pid_file,  &o->core_dir,  &o->work_dir, &o->user};
    for (char** f : fields) {
        os_free(*f);
        *f = nullptr;
    }
}

}  // namespace

int32_t app_opt_init(int argc, const char* const* argv)
{
    log_verb("==>");
    pl_init();
    os_thread_name_set("main");

    char now[256];
    os_get_time_type_now(6, now, sizeof(now));
    os_setenv("proc_start_time", now, 1);
    os_setenv_fmt("pid", "%u", os_system_getpid());

    // The hook runs after pl_init and after proc_start_time and pid are put into the environment,
    // so it can rely on both; cmdline is not yet filled at this point.
    if (g_app.pre_init_proc != nullptr)
        g_app.pre_init_proc();
    if (argv != nullptr && argc > 0) {
        if (str_join_args(argc, argv, g_app.cmdline, sizeof(g_app.cmdline)) != 0)
            log_warn("command line longer than %zu bytes not kept\n", sizeof(g_app.cmdline));
    }
    // The frame's option mode (opt_proc) is not used by this program.
    log_verb("<==");
    return 0;
}

int32_t app_exit()
{
    // Taking the hook out of the record before the call keeps a second app_exit, even one made
    // from inside the hook, from running it twice.
    app_hook_fn hook = g_app.exit_proc;
    g_app.exit_proc = nullptr;
    if (hook != nullptr)
        hook();
    // The option strings go after the hook, so exit_proc can still read them.
    opt_strs_free(&g_app_opt);
    g_app_opt = app_opt_strs{};
    os_thread_name_del();
    pl_exit();
    return 0;
}
