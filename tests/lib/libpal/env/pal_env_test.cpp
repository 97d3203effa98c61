// Environment, executable path, shared libraries, directory creation, links, the directory
// reader and the purge, on real temporary directories with coreutils as the oracle.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

// Output of a shell command, without the final newline.
std::string sh(const std::string& cmd) { return zqtest::trim_end(zqtest::run_output(cmd)); }

bool exists(const std::string& p) { return zqtest::path_exists(p); }

// Follows links, so a link to a directory counts as one; a missing path gives false.
bool is_dir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void touch(const std::string& p, const std::string& data = "x")
{
    FILE* f = fopen(p.c_str(), "w");
    // A fatal check in a helper returns from the helper only, so the calling test carries on after
    // such a failure.
    ASSERT_NE(f, nullptr) << p;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// In a death-test child: runs on as an unprivileged user when started as root.
int drop_root()
{
    if (geteuid() != 0)
        return 0;
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. The drop cannot be undone, which is why it belongs in a child process.
    if (setgid(65534) != 0 || setuid(65534) != 0)
        return -1;
    return 0;
}

// A fresh directory under /tmp (its real path), removed with everything in it.
class TmpDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zq_env_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        // Tests compare this path with resolved ones, such as the reader's own path, so a /tmp
        // that is itself a link must be resolved first.
        ASSERT_NE(realpath(tmpl, real), nullptr);
        dir_ = real;
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when dir_ is still empty. The chmod comes first
        // because some tests take away permissions that rm needs to enter or empty a directory.
        if (!dir_.empty())
            sh("chmod -R u+rwx " + dir_ + " 2>/dev/null; rm -rf " + dir_);
    }
    std::string p(const std::string& rel) const { return dir_ + "/" + rel; }

    std::string dir_;
};

// Every item of a reader, by name.
std::map<std::string, os_dir_item> read_all(os_dir* d)
{
    std::map<std::string, os_dir_item> items;
    while (os_dir_item* it = os_readdir(d)) {
        os_dir_item copy = *it;
        // The copy would share this pointer with the reader's item, and callers use the map after
        // closing the reader. A test that needs the text has to read it inside its own loop.
        copy.xattr = nullptr;
        // Duplicate names would collapse into one entry, so comparing the map's size with the
        // reader's count also detects repeats.
        items[it->name] = copy;
    }
    // A null item ends the loop on failure as well as at the end, and errno tells the two apart.
    EXPECT_EQ(errno, 0);  // a clean end
    return items;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Environment

TEST(PalEnv, GetSetAndTypedReads)
{
    // The environment belongs to the whole process, so the test starts from a removed variable and
    // removes it again at the end.
    unsetenv("ZQ_T_ENV");
    EXPECT_EQ(os_getenv("ZQ_T_ENV"), nullptr);
    EXPECT_EQ(os_getenv_int("ZQ_T_ENV"), 0);
    EXPECT_EQ(os_getenv_size("ZQ_T_ENV"), 0u);
    EXPECT_EQ(os_setenv("ZQ_T_ENV", "12", 0), 0);
    EXPECT_STREQ(os_getenv("ZQ_T_ENV"), "12");
    EXPECT_EQ(os_setenv("ZQ_T_ENV", "13", 0), 0);  // no overwrite
    EXPECT_STREQ(os_getenv("ZQ_T_ENV"), "12");
    // A last argument of 1 replaces the old value. The integer read accepts the blanks around the
    // number and its sign.
    EXPECT_EQ(os_setenv("ZQ_T_ENV", " -42 ", 1), 0);
    EXPECT_EQ(os_getenv_int("ZQ_T_ENV"), -42);
    EXPECT_EQ(os_setenv_fmt("ZQ_T_ENV", "%dk", 4), 0);
    EXPECT_STREQ(os_getenv("ZQ_T_ENV"), "4k");
    // The suffix counts in powers of 1024: 4k is 4 * 1024 = 4096, and 1M below is 1024 * 1024 =
    // 1048576.
    EXPECT_EQ(os_getenv_size("ZQ_T_ENV"), 4096u);
    EXPECT_EQ(os_setenv_fmt("ZQ_T_ENV", "%s", "1M"), 0);
    EXPECT_EQ(os_getenv_size("ZQ_T_ENV"), 1048576u);
    unsetenv("ZQ_T_ENV");
}

TEST(PalEnv, SetenvFmtRefusesCutValue)
{
    zqtest::LogCapture cap;
    EXPECT_EQ(os_setenv("ZQ_T_ENV2", "old", 1), 0);
    std::string big(300, 'v');
    // A formatted value that does not fit is refused as a whole and the old one stays. 300
    // characters are too many, while 255, or 256 bytes with the terminator, still pass.
    EXPECT_EQ(os_setenv_fmt("ZQ_T_ENV2", "%s", big.c_str()), -1);
    EXPECT_STREQ(os_getenv("ZQ_T_ENV2"), "old");
    std::string fits(255, 'w');
    EXPECT_EQ(os_setenv_fmt("ZQ_T_ENV2", "%s", fits.c_str()), 0);
    EXPECT_EQ(std::string(os_getenv("ZQ_T_ENV2")), fits);
    unsetenv("ZQ_T_ENV2");
}

// ---------------------------------------------------------------------------------------------
// Executable and command line

TEST(PalEnv, ExeNameMatchesReadlink)
{
    // The process id is spelled out because /proc/self inside the shell command would name the
    // program run there, not this test.
    std::string want = sh("readlink /proc/" + std::to_string(getpid()) + "/exe");
    ASSERT_FALSE(want.empty());
    char buf[4096];
    ASSERT_EQ(os_exe_get_name(buf, sizeof(buf)), 0);
    EXPECT_EQ(want, buf);

    char dir[4096];
    ASSERT_EQ(os_exe_get_dir(dir, sizeof(dir)), 0);
    std::string d = dir;
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), '/');
    // The directory is returned with its closing slash, which dirname leaves out, so a file name
    // can be appended directly.
    EXPECT_EQ(d, sh("dirname " + want) + "/");
    EXPECT_EQ(want.compare(0, d.size(), d), 0);
}

TEST(PalEnv, ExeNameTooSmallFails)
{
    std::string name = sh("readlink /proc/" + std::to_string(getpid()) + "/exe");
    // The exact fit is the length of the name plus one byte for the terminator.
    std::vector<char> exact(name.size() + 1);
    EXPECT_EQ(os_exe_get_name(exact.data(), exact.size()), 0);
    EXPECT_EQ(name, exact.data());
    std::vector<char> small(name.size());  // no room for the terminator
    EXPECT_EQ(os_exe_get_name(small.data(), small.size()), -1);
    // Failure leaves an empty string, not a cut name that could be taken for a real path.
    EXPECT_STREQ(small.data(), "");

    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    char tiny[4];
    EXPECT_EQ(os_exe_get_dir(tiny, sizeof(tiny)), -1);
    // The message names os_exe_get_name although os_exe_get_dir was called, so the directory
    // lookup passes on the failure of the name lookup.
    EXPECT_TRUE(cap.contains(LOG2_VERB, "os_exe_get_name error:")) << cap.text();
}

TEST(PalEnv, CmdlineStr)
{
    const char* argv[] = {"zqdd", "if=a b", "of=c"};
    char buf[64];
    // An argument with a blank is put in quotes, and each argument is followed by a space, the
    // last one included.
    EXPECT_STREQ(os_cmdline_str(3, argv, buf, sizeof(buf)), "zqdd \"if=a b\" of=c ");
    char small[8];
    // With a count of 1 just the first argument is used: five characters and the terminator fit
    // into 8 bytes.
    EXPECT_STREQ(os_cmdline_str(1, argv, small, sizeof(small)), "zqdd ");
}

// ---------------------------------------------------------------------------------------------
// Shared libraries

TEST(PalEnv, DlopenRealLibrary)
{
    void* h = os_dlopen("libm.so.6");
    ASSERT_NE(h, nullptr);
    // dlsym yields an untyped address, so the cast must match the C signature of cos, double to
    // double.
    auto cosf_ = reinterpret_cast<double (*)(double)>(os_dlsym(h, "cos"));
    ASSERT_NE(cosf_, nullptr);
    EXPECT_DOUBLE_EQ(cosf_(0.5), std::cos(0.5));
    EXPECT_EQ(os_dlsym(h, "zq_no_such_symbol"), nullptr);
    EXPECT_EQ(os_dlclose(h), 0);

    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    void* z = os_dlopen2("libz.so.1");
    ASSERT_NE(z, nullptr);
    auto zver = reinterpret_cast<const char* (*)()>(os_dlsym(z, "zlibVersion"));
    ASSERT_NE(zver, nullptr);
    EXPECT_EQ(zver()[0], '1');
    // os_dlopen2 logs the library's name even on success, so the check below looks for the absence
    // of an error text, not for an empty log.
    EXPECT_TRUE(cap.contains(LOG2_VERB, "dll=libz.so.1"));
    EXPECT_FALSE(cap.contains("error"));
    os_dlclose(z);
}

TEST(PalEnv, DlopenFailures)
{
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    EXPECT_EQ(os_dlopen2("/nonexistent/libzq_nope.so"), nullptr);
    EXPECT_TRUE(cap.contains(LOG2_VERB, "dll=/nonexistent/libzq_nope.so"));
    EXPECT_TRUE(cap.contains(LOG2_VERB, "os_dlopen /nonexistent/libzq_nope.so error: "));
    EXPECT_TRUE(cap.contains("No such file")) << cap.text();  // the loader's own reason
    // Drop the messages so far, so that the next checks can match only what the null arguments
    // cause.
    cap.clear();
    // A null name is a soft check: it is logged and the call returns null, while the process goes
    // on.
    EXPECT_EQ(os_dlopen(nullptr), nullptr);
    EXPECT_TRUE(cap.contains("expr[name]: chk_assert failed"));
    EXPECT_EQ(os_dlsym(nullptr, "x"), nullptr);
    EXPECT_TRUE(cap.contains("expr[h && name]: chk_assert failed"));
}

// ---------------------------------------------------------------------------------------------
// Paths and directories

TEST(PalEnv, PathToLocal)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\a\\b", "C:/a/b"},
        {"file:///tmp/x", "/tmp/x"},
        {"file://\\?\\C:\\x", "C:/x"},
        {"\\?\\C:\\x", "/?/C:/x"},  // the marker is removed only after "file://"
        {"plain/x", "plain/x"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_STREQ(os_path_2_local(c.in, out, sizeof(out)), c.out) << c.in;
    }
    zqtest::LogCapture cap;
    char small[4];
    EXPECT_STREQ(os_path_2_local("abcdef", small, sizeof(small)), "");  // no cut path
}

TEST_F(TmpDir, PathIsDirAndMkdir)
{
    touch(p("f"));
    // Three answers are told apart: 1 for a directory, 0 for something else that exists, -1 for a
    // path that cannot be examined.
    EXPECT_EQ(os_path_is_dir(dir_.c_str()), 1);
    EXPECT_EQ(os_path_is_dir(p("f").c_str()), 0);
    EXPECT_EQ(os_path_is_dir(p("none").c_str()), -1);

    EXPECT_EQ(os_mkdir(p("d").c_str(), 0700, -1, -1), 0);
    // 0700 has no group or other bits, so usual masks such as 022 or 077 leave it unchanged and it
    // can be compared directly.
    EXPECT_EQ(sh("stat -c %a " + p("d")), "700");
    EXPECT_EQ(os_mkdir(p("d").c_str(), 0700, -1, -1), 0);  // exists: fine
    // errno is cleared before the call, so the value checked afterwards cannot be left over from
    // an earlier one.
    errno = 0;
    EXPECT_EQ(os_mkdir(p("f").c_str(), 0700, -1, -1), -1);
    // A regular file in the way is reported as EACCES, not as the EEXIST that plain mkdir gives.
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    // os_mkdir creates one level only; a missing parent is an error here, unlike with os_mkdirs.
    EXPECT_EQ(os_mkdir(p("none/x").c_str(), 0700, -1, -1), -1);
    EXPECT_EQ(errno, ENOENT);
    // Owner change to the current owner (allowed without privileges).
    EXPECT_EQ(os_mkdir(p("o").c_str(), 0755, static_cast<int32_t>(getuid()),
                       static_cast<int32_t>(getgid())),
              0);
    EXPECT_EQ(sh("stat -c %u:%g " + p("o")), std::to_string(getuid()) + ":" +
                                                 std::to_string(getgid()));
    EXPECT_EQ(os_mkdir_default(p("m").c_str()), 0);
    // The mask can be read only by setting it, so the second call puts the old value back at once.
    mode_t old = umask(0);
    umask(old);
    char want[8];
    // With a mask of 022 the result stays 755; with 077 it becomes 700.
    snprintf(want, sizeof(want), "%o", 0755 & ~old);
    EXPECT_EQ(sh("stat -c %a " + p("m")), want);
}

TEST_F(TmpDir, Mkdirs)
{
    EXPECT_EQ(os_mkdirs(p("a/b/c").c_str()), 0);
    EXPECT_TRUE(is_dir(p("a")));
    EXPECT_TRUE(is_dir(p("a/b")));
    EXPECT_TRUE(is_dir(p("a/b/c")));
    EXPECT_EQ(os_mkdirs(p("a/b/c").c_str()), 0);    // existing path
    // The trailing slash must not produce an extra, empty component either.
    EXPECT_EQ(os_mkdirs(p("w\\x\\y/").c_str()), 0);  // backslashes as separators
    EXPECT_TRUE(is_dir(p("w/x/y")));
    // A doubled separator counts as one.
    EXPECT_EQ(os_mkdirs(p("s//t").c_str()), 0);
    EXPECT_TRUE(is_dir(p("s/t")));

    touch(p("file"));
    EXPECT_EQ(os_mkdirs(p("file/b/c").c_str()), -1);  // a component is a regular file
    EXPECT_FALSE(exists(p("file/b")));
    errno = 0;
    // An existing regular file as the last component gives the same EACCES as os_mkdir.
    EXPECT_EQ(os_mkdirs(p("file").c_str()), -1);
    EXPECT_EQ(errno, EACCES);

    // A component that cannot be created stops the walk with the system's errno.
    ASSERT_EQ(os_mkdirs(p("ro").c_str()), 0);
    // Without the write bit nothing can be created inside "ro", so the walk has to stop at its
    // first missing component, "x".
    chmod(p("ro").c_str(), 0555);
    // mkdtemp creates the directory with mode 0700, so the unprivileged child could not even reach
    // "ro" without this.
    chmod(dir_.c_str(), 0755);
    // Each failing step returns its own number, because the exit status is all the parent gets to
    // see: 10 for the result, 11 for errno, 12 for a directory that was created anyway.
    auto check = [this]() {
        errno = 0;
        if (os_mkdirs(p("ro/x/y").c_str()) != -1)
            return 10;
        if (errno != EACCES)
            return 11;
        return exists(p("ro/x")) ? 12 : 0;
    };
    // Root is not held back by permission bits, so the child gives up its privileges first. The
    // parent keeps its own and can still clean up; 20 means the drop itself failed.
    EXPECT_EXIT(_exit(drop_root() == 0 ? check() : 20), ::testing::ExitedWithCode(0), "");
}

TEST_F(TmpDir, MkdirsParent)
{
    errno = 0;
    // A bare name has no parent part, which is an error, not a success with nothing to do.
    EXPECT_EQ(os_mkdirs_parent("name"), -1);
    // The last component is taken as a file name and is not created.
    EXPECT_EQ(os_mkdirs_parent(p("x/y/file").c_str()), 0);
    EXPECT_TRUE(is_dir(p("x/y")));
    EXPECT_FALSE(exists(p("x/y/file")));
    EXPECT_EQ(os_mkdirs_parent("/rootfile"), 0);  // the parent is "/"
    EXPECT_EQ(os_mkdirs_parent(p("u\\v\\file").c_str()), 0);
    EXPECT_TRUE(is_dir(p("u/v")));
}

TEST_F(TmpDir, ReadlinkForms)
{
    // Neither target exists. Reading a link needs just its stored text, so the results below
    // cannot depend on the target.
    ASSERT_EQ(symlink("target/file", p("rel").c_str()), 0);
    ASSERT_EQ(symlink("/abs/t", p("abs").c_str()), 0);
    touch(p("plain"));
    char buf[4096];
    // The result is the length of the target without the terminator: 6 + 1 + 4 = 11. The buffer is
    // terminated, which the plain system call does not do.
    EXPECT_EQ(os_readlink(p("rel").c_str(), buf, sizeof(buf)), 11);
    EXPECT_STREQ(buf, "target/file");
    EXPECT_EQ(os_readlink(p("plain").c_str(), buf, sizeof(buf)), -1);

    // A relative target is joined to the directory that holds the link, not to the current
    // directory.
    ASSERT_EQ(os_readlink_abs(p("rel").c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), p("target/file"));
    ASSERT_EQ(os_readlink_abs(p("abs").c_str(), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/abs/t");
    EXPECT_EQ(os_readlink_abs(p("plain").c_str(), buf, sizeof(buf)), -1);

    ASSERT_EQ(os_path_resolve_link(p("rel").c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), p("target/file"));
    // Unlike os_readlink_abs, which fails on a plain file, this call hands back the path it was
    // given.
    ASSERT_EQ(os_path_resolve_link(p("plain").c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), p("plain"));

    // A link named without a directory lies in the current directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(os_readlink_abs("rel", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), dir_ + "/target/file");
    // The current directory is shared by the whole process, so it is restored for the tests that
    // follow.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(TmpDir, ReadlinkCutsLongTarget)
{
    // The longest target the kernel stores (4095 bytes) read into 4096 and smaller buffers.
    std::string target(4095, 't');
    // The slashes keep each name between them at 100 characters or fewer, so the target has the
    // shape of a real path.
    for (size_t i = 100; i < target.size(); i += 100)
        target[i] = '/';
    ASSERT_EQ(symlink(target.c_str(), p("long").c_str()), 0);
    EXPECT_EQ(sh("readlink " + p("long")), target);
    // The filler would show up in the comparison if the terminator were missing.
    std::vector<char> buf(4096, '#');
    EXPECT_EQ(os_readlink(p("long").c_str(), buf.data(), buf.size()), 4095);
    EXPECT_EQ(std::string(buf.data()), target);
    std::vector<char> small(4095, '#');
    // One byte goes to the terminator, so 4094 characters remain. The result counts what was
    // stored, not the full length, and a cut target is not reported as an error.
    EXPECT_EQ(os_readlink(p("long").c_str(), small.data(), small.size()), 4094);
    EXPECT_EQ(std::string(small.data()), target.substr(0, 4094));
    char tiny[1];
    // A single byte holds the terminator alone, so the length is 0.
    EXPECT_EQ(os_readlink(p("long").c_str(), tiny, sizeof(tiny)), 0);
    EXPECT_STREQ(tiny, "");
}

TEST_F(TmpDir, RemoveAndUmask)
{
    touch(p("f"));
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    EXPECT_EQ(os_remove(p("f").c_str()), 0);
    EXPECT_FALSE(exists(p("f")));
    EXPECT_EQ(os_remove2(p("d").c_str()), 0);  // an empty directory
    EXPECT_FALSE(exists(p("d")));
    EXPECT_NE(os_remove(p("none").c_str()), 0);

    uint32_t old = os_umask(077);
    // Setting a mask returns the previous one, so this call restores the old mask and proves that
    // 077 was in force. The next line checks the restored value through the system call itself.
    EXPECT_EQ(os_umask(old), 077u);
    EXPECT_EQ(static_cast<uint32_t>(umask(old)), old);
}

// ---------------------------------------------------------------------------------------------
// Directory reader

TEST_F(TmpDir, ReaderKindsAndStatus)
{
    touch(p("reg"), "hello");
    ASSERT_EQ(mkdir(p("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0644), 0);
    // The targets are relative and so are resolved from the directory that holds the links.
    ASSERT_EQ(symlink("reg", p("to_reg").c_str()), 0);
    ASSERT_EQ(symlink("sub", p("to_dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", p("dangling").c_str()), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string sp = p("sock");
    // The address field has a small fixed size; the strict comparison leaves room for the
    // terminator that strcpy writes.
    ASSERT_LT(sp.size(), sizeof(sa.sun_path));
    strcpy(sa.sun_path, sp.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

    os_dir* d = os_opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    auto items = read_all(d);
    // The map has one entry per name, so equal numbers mean that no name came back twice.
    EXPECT_EQ(d->count, items.size());
    EXPECT_EQ(std::string(d->path), dir_);
    os_closedir(d);
    close(s);

    // "." and ".." come back like any other item.
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items["."].st.type, OS_DIR_TYPE_DIR);
    EXPECT_EQ(items[".."].st.type, OS_DIR_TYPE_DIR);
    EXPECT_EQ(items["reg"].st.type, OS_DIR_TYPE_FILE);
    EXPECT_EQ(items["sub"].st.type, OS_DIR_TYPE_DIR);
    EXPECT_EQ(items["fifo"].st.type, OS_DIR_TYPE_SPECIAL);
    EXPECT_EQ(items["sock"].st.type, OS_DIR_TYPE_SPECIAL);
    // A link carries the kind of its target plus the link bit.
    EXPECT_EQ(items["to_reg"].st.type, OS_DIR_TYPE_FILE | OS_DIR_TYPE_LINK);
    EXPECT_STREQ(items["to_reg"].link, "reg");
    EXPECT_EQ(items["to_dir"].st.type, OS_DIR_TYPE_DIR | OS_DIR_TYPE_LINK);
    // A target that cannot be found is classed as a file, so a dangling link looks like a link to
    // a file.
    EXPECT_EQ(items["dangling"].st.type, OS_DIR_TYPE_FILE | OS_DIR_TYPE_LINK);
    EXPECT_STREQ(items["dangling"].link, "nowhere");
    EXPECT_STREQ(items["reg"].link, "");

    // The item's own status, as stat(1) reports it (links not followed).
    for (auto& [name, it] : items) {
        // ".." is the shared temporary folder: other tests running in parallel change its
        // link count and times between our read and stat(1).
        if (name == "..") continue;
        // (The access time is left out: reading a link may move it.)
        std::string want = sh("stat -c '%s %i %h %u %g %f %Y %Z %b' '" + p(name) + "'");
        // The fields follow the order of the stat format above. The mode is printed in hex because
        // %f gives the raw mode in hex.
        char got[256];
        snprintf(got, sizeof(got), "%lld %llu %llu %u %u %x %lld %lld %lld",
                 static_cast<long long>(it.st.size), static_cast<unsigned long long>(it.st.ino),
                 static_cast<unsigned long long>(it.st.nlink), it.st.uid, it.st.gid, it.st.mode,
                 static_cast<long long>(it.st.mtime.sec),
                 static_cast<long long>(it.st.ctime.sec), static_cast<long long>(it.st.blocks));
        EXPECT_EQ(want, got) << name;
        EXPECT_GE(it.st.mtime.nsec, 0);
        EXPECT_LT(it.st.mtime.nsec, 1000000000);
    }
    struct stat st;
    // stat(1) was asked for whole seconds, so the nanoseconds, the device and the block size are
    // compared with lstat instead.
    ASSERT_EQ(lstat(p("reg").c_str(), &st), 0);
    EXPECT_EQ(items["reg"].st.mtime.nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(items["reg"].st.dev, static_cast<int64_t>(st.st_dev));
    EXPECT_EQ(items["reg"].st.blksize, st.st_blksize);
}

TEST_F(TmpDir, ReaderAbsoluteLinksAndPattern)
{
    touch(p("a.log"));
    touch(p("b.log"));
    touch(p("c.txt"));
    touch(p("d.bin"));
    ASSERT_EQ(symlink("a.log", p("e.log").c_str()), 0);

    // The bar separates alternative patterns, and an item matching one of them is returned.
    os_dir* d = os_opendir_ex(dir_.c_str(), "*.log|*.txt", OS_DIR_F_ABS_LINK);
    ASSERT_NE(d, nullptr);
    auto items = read_all(d);
    // Five entries plus "." and ".." make 7, while the patterns let through four: a.log, b.log,
    // c.txt and e.log.
    EXPECT_EQ(d->count, 7u);  // every entry is counted, matching or not
    os_closedir(d);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items.count("d.bin"), 0u);
    EXPECT_EQ(items.count("."), 0u);
    // The flag turns the stored target "a.log" into a full path below the directory.
    EXPECT_EQ(std::string(items["e.log"].link), p("a.log"));

    // An empty pattern selects everything.
    d = os_opendir_pattern(dir_.c_str(), "");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->pattern, nullptr);
    EXPECT_EQ(read_all(d).size(), 7u);
    os_closedir(d);
}

TEST_F(TmpDir, ReaderThroughLinkedDirectory)
{
    ASSERT_EQ(mkdir(p("real").c_str(), 0755), 0);
    touch(p("real/inside"));
    ASSERT_EQ(symlink("real", p("alias").c_str()), 0);
    os_dir* d = os_opendir(p("alias").c_str());
    ASSERT_NE(d, nullptr);
    // The reader resolves the link when it opens, so paths built from d->path lie below the real
    // directory.
    EXPECT_EQ(std::string(d->path), p("real"));
    auto items = read_all(d);
    EXPECT_EQ(items.count("inside"), 1u);
    os_closedir(d);

    EXPECT_EQ(os_opendir(p("none").c_str()), nullptr);
    touch(p("file"));
    EXPECT_EQ(os_opendir(p("file").c_str()), nullptr);
}

TEST_F(TmpDir, ReaderSparseAndSubdirMarks)
{
    // 1 MiB long, 4 KiB written: a hole.
    int fd = open(p("sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'z');
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), 0), 4096);
    // The file is made longer without writing, so the range after the first 4096 bytes has no data
    // blocks where the file system supports holes.
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    std::vector<char> full(1 << 16, 'f');
    touch(p("dense"), std::string(full.begin(), full.end()));
    ASSERT_EQ(mkdir(p("has").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("has/child").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("flat").c_str(), 0755), 0);
    touch(p("flat/file"));
    ASSERT_EQ(symlink("/", p("flat/link_to_root").c_str()), 0);  // a link is no subdirectory

    // Blocks are counted in units of 512 bytes: 4096 written bytes take 8, far less than the
    // length of 1048576. A file system without holes would allocate everything, and then the
    // sparse mark is not checked.
    bool fs_sparse = std::stoll(sh("stat -c %b " + p("sparse"))) * 512 < (1 << 20);
    os_dir* d = os_opendir_ex(dir_.c_str(), nullptr, OS_DIR_F_SUBDIR);
    ASSERT_NE(d, nullptr);
    auto items = read_all(d);
    os_closedir(d);
    if (fs_sparse) {
        EXPECT_EQ(items["sparse"].st.type, OS_DIR_TYPE_FILE | OS_DIR_TYPE_SPARSE);
    }
    EXPECT_EQ(items["dense"].st.type, OS_DIR_TYPE_FILE);
    EXPECT_EQ(items["has"].st.type, OS_DIR_TYPE_DIR | OS_DIR_TYPE_HAS_SUBDIR);
    // The "." and ".." entries inside "flat" must not count as subdirectories either, or no
    // directory could be without the mark.
    EXPECT_EQ(items["flat"].st.type, OS_DIR_TYPE_DIR);
    EXPECT_EQ(items["."].st.type, OS_DIR_TYPE_DIR | OS_DIR_TYPE_HAS_SUBDIR);

    // Without the flag no directory is tested.
    d = os_opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    items = read_all(d);
    os_closedir(d);
    EXPECT_EQ(items["has"].st.type, OS_DIR_TYPE_DIR);

    EXPECT_EQ(os_dir_is_has_subdir(p("has").c_str()), 1);
    EXPECT_EQ(os_dir_is_has_subdir(p("flat").c_str()), 0);
    EXPECT_EQ(os_dir_is_has_subdir(p("has/child").c_str()), 0);
    EXPECT_EQ(os_dir_is_has_subdir(p("none").c_str()), -1);
}

TEST_F(TmpDir, ReaderSubdirFailureIsLogged)
{
    ASSERT_EQ(mkdir(p("closed").c_str(), 0755), 0);
    // Without permissions an ordinary user cannot list the directory, so the search for
    // subdirectories in it has to fail.
    chmod(p("closed").c_str(), 0);
    chmod(dir_.c_str(), 0755);
    auto check = [this]() {
        zqtest::LogCapture cap;
        cap.set_level(LOG2_VERB);
        os_dir* d = os_opendir_ex(dir_.c_str(), "closed", OS_DIR_F_SUBDIR);
        if (d == nullptr)
            return 10;
        os_dir_item* it = os_readdir(d);
        // The failed search must not lose the item: it still arrives as a plain directory, without
        // the subdirectory mark.
        if (it == nullptr || it->st.type != OS_DIR_TYPE_DIR)
            return 11;
        if (!cap.contains(LOG2_VERB, "os_dir_is_has_subdir [" + p("closed") + "] err: "))
            return 12;
        if (!cap.contains("Permission denied"))
            return 13;
        os_closedir(d);
        return 0;
    };
    EXPECT_EXIT(_exit(drop_root() == 0 ? check() : 20), ::testing::ExitedWithCode(0), "");
}

TEST(PalEnvReader, MountPointsMarked)
{
    std::string root_dev = sh("stat -c %d /");
    std::string proc_dev = sh("stat -c %d /proc");
    // A mount has its own device number, so equal numbers mean there is no mount point here to
    // test.
    if (root_dev.empty() || root_dev == proc_dev)
        GTEST_SKIP() << "/proc is not a separate mount here";
    os_dir* d = os_opendir_ex("/", "proc|etc", OS_DIR_F_MOUNT);
    ASSERT_NE(d, nullptr);
    auto items = read_all(d);
    os_closedir(d);
    ASSERT_EQ(items.count("proc"), 1u);
    // A mount point is marked as a directory with the link bit and "." as its link text, which
    // sets it apart from a real link.
    EXPECT_EQ(items["proc"].st.type, OS_DIR_TYPE_DIR | OS_DIR_TYPE_LINK);
    EXPECT_STREQ(items["proc"].link, ".");
    // /etc may be a mount of its own on some systems, so it serves as the unmarked example only if
    // it shares the device of the root.
    if (items.count("etc") != 0 && sh("stat -c %d /etc") == root_dev) {
        EXPECT_EQ(items["etc"].st.type, OS_DIR_TYPE_DIR);
        EXPECT_STREQ(items["etc"].link, "");
    }
}

TEST_F(TmpDir, ReaderXattrText)
{
    touch(p("plain"));
    touch(p("tagged"));
    // The value is stored as 5 bytes without a terminator, and the text checked below ends with
    // that size.
    if (lsetxattr(p("tagged").c_str(), "user.zq", "12345", 5, 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system: " << strerror(errno);
    os_dir* d = os_opendir_ex(dir_.c_str(), "tagged|plain", OS_DIR_F_XATTR);
    ASSERT_NE(d, nullptr);
    std::map<std::string, std::string> texts;
    // The text is copied into a string at once, before the next read or the close; read_all would
    // have dropped it.
    while (os_dir_item* it = os_readdir(d))
        texts[it->name] = it->xattr != nullptr ? it->xattr : "<null>";
    os_closedir(d);
    EXPECT_EQ(texts["tagged"], "user.zq\tX\t5\n");
    EXPECT_EQ(texts["plain"], "<null>");
}

// ---------------------------------------------------------------------------------------------
// Purge

TEST_F(TmpDir, PurgeKeepsNewestNames)
{
    // The files are created out of order, so a purge that followed creation order instead of names
    // would remove the wrong ones.
    const char* names[] = {"zq_20240103.log", "zq_20240101.log", "zq_20240105.log",
                           "zq_20240102.log", "zq_20240104.log"};
    for (const char* n : names)
        touch(p(n));
    touch(p("other.txt"));
    ASSERT_EQ(mkdir(p("zq_20240100.log").c_str(), 0755), 0);  // a directory is never removed
    // The link's name sorts before those of the files, so it is the first to go. Its target must
    // survive, which shows that the link itself is removed and not the file behind it.
    ASSERT_EQ(symlink("zq_20240105.log", p("zq_20240099.log").c_str()), 0);

    EXPECT_EQ(os_dir_purge(dir_.c_str(), "zq_*.log", 10), 0);
    // Six matching items are fewer than 10, so everything stays: five files, other.txt, the
    // directory and the link.
    EXPECT_EQ(sh("ls " + dir_ + " | wc -l"), "8");
    // Six regular items (five files and a link to one), keep 4: the two first names go.
    EXPECT_EQ(os_dir_purge(dir_.c_str(), "zq_*.log", 4), 0);
    // tr turns each newline into a space, the last one too, which is why the expected text ends
    // with a space.
    EXPECT_EQ(sh("ls " + dir_ + " | tr '\\n' ' '"),
              "other.txt zq_20240100.log zq_20240102.log zq_20240103.log zq_20240104.log "
              "zq_20240105.log ");
    // Four files are left, 102 to 105, so keeping three removes 102.
    EXPECT_EQ(os_dir_purge(dir_.c_str(), "zq_*.log", 3), 0);
    EXPECT_FALSE(exists(p("zq_20240102.log")));
    EXPECT_TRUE(exists(p("zq_20240103.log")));
    EXPECT_TRUE(exists(p("zq_20240100.log")));
    EXPECT_TRUE(exists(p("other.txt")));
    EXPECT_EQ(os_dir_purge(p("none").c_str(), "*", 1), -1);
}

TEST_F(TmpDir, PurgeFiveKeepThree)
{
    for (char c = 'a'; c <= 'e'; ++c)
        touch(p(std::string("f_") + c));
    // The limit equals the number of matches, so nothing may be removed.
    EXPECT_EQ(os_dir_purge(dir_.c_str(), "f_*", 5), 0);
    EXPECT_EQ(sh("ls " + dir_ + " | tr '\\n' ' '"), "f_a f_b f_c f_d f_e ");
    EXPECT_EQ(os_dir_purge(dir_.c_str(), "f_*", 3), 0);
    EXPECT_EQ(sh("ls " + dir_ + " | tr '\\n' ' '"), "f_c f_d f_e ");
    zqtest::LogCapture cap;
    EXPECT_EQ(os_dir_purge(dir_.c_str(), "f_*", -1), -1);  // refused, nothing removed
    EXPECT_EQ(sh("ls " + dir_ + " | wc -l"), "3");
    // Keeping 0 is valid, unlike -1, and removes all matching files.
    EXPECT_EQ(os_dir_purge(dir_.c_str(), "f_*", 0), 0);
    EXPECT_EQ(sh("ls " + dir_ + " | wc -l"), "0");
}
