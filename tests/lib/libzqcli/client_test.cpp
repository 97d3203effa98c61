// Client configuration: where zq_client.ini is found (and which candidates are refused), the
// sessions and the URLs built from them, the time-outs, and the cache, proxy and CA files.
// The file is found once per process, so each scenario runs in a child process with its own
// environment and current directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/string/pal_url.h"
#include "libzqcli/client.h"
#include "support/zqtest.h"

namespace {

void write_file(const std::string& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    chmod(p.c_str(), mode);
}

// Runs fn in a child process; what it writes to out comes back. The child's logger lines are
// captured at level verb and appended after a line "--log--".
std::string in_child(const std::function<void(std::string&)>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        {
            zqtest::LogCapture cap;
            cap.set_level(LOG2_VERB);
            fn(out);
            out += "--log--\n" + cap.text();
        }
        size_t done = 0;
        while (done < out.size()) {
            ssize_t w = write(fds[1], out.data() + done, out.size() - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(r));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) got += "\nchild failed";
    return got;
}

std::string log_part(const std::string& out) {
    size_t p = out.find("--log--\n");
    return p == std::string::npos ? std::string() : out.substr(p + 8);
}

std::string env_or(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "(unset)";
}

const std::string k_sessions = R"([conf]
cache_dir = /tmp//zq_cache_dir/
connect_timeout = 3
read_timeout = 4
write_timeout = 5
ca_file = certs/ca.pem

[session/v6]
prot = zqp
ip = fe80__1
use_ssl = 1
port = ZQPS_DEF_PORT
user = u
pwd = p

[session/plain]
prot = zqp
ip = host.example
port = 7000
user = alice
pwd = "s3cr:et!"
proxy = corp

[session/tls]
prot = zqp
ip = 127.0.0.1
use_ssl = 1
port = 9443
user = bob

[session/v6port]
prot = zqp
ip = __1
port = 8080

[session/nouser]
prot = zqp
ip = srv
port = ZQP_DEF_PORT

[session/local]
prot = loc

[session/netz]
prot = net

[session/ftp]
prot = ftp

[session/noip]
prot = zqp

[session/emptyip]
prot = zqp
ip =

[session/ip_slash]
prot = zqp
ip = a/b

[session/ip_bracket]
prot = zqp
ip = [::1]

[session/ip_blank]
prot = zqp
ip = "a b"

[session/ip_at]
prot = zqp
ip = a@b

[session/ssl_word]
prot = zqp
ip = h
use_ssl = yes
pwd = hidden-pass

[session/port_zero]
prot = zqp
ip = h
port = 0

[session/port_big]
prot = zqp
ip = h
port = 65536

[session/port_word]
prot = zqp
ip = h
use_ssl = 1
port = ZQP_DEF_PORT

[session/port_text]
prot = zqp
ip = h
port = http

[session/user_colon]
prot = zqp
ip = h
user = a:b

[session/user_slash]
prot = zqp
ip = h
user = a/b

[session/pwd_at]
prot = zqp
ip = h
user = u
pwd = top@secret

[session/pwd_hash]
prot = zqp
ip = h
user = u
pwd = "top#secret"

[session/pwd_long]
prot = zqp
ip = h
user = u
pwd = )" + std::string(300, 'P') + R"(

[session/port_long]
prot = zqp
ip = h
port = )" + std::string(40, '1') + "\n";

class Client : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zqcli_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        conf_dir_ = root_ + "/conf";
        cwd_ = root_ + "/cwd";
        ASSERT_EQ(mkdir(conf_dir_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(cwd_.c_str(), 0700), 0);
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0); }

    // A child with ZQ_ENV_CONF_DIR (empty: unset), ZQ_CACHE (empty: unset) and the current
    // directory set, which runs conf_client_init and then fn.
    std::string scenario(const std::string& conf_dir, const std::string& cache,
                         const std::function<void(std::string&)>& fn) {
        return in_child([&](std::string& out) {
            if (conf_dir.empty()) unsetenv("ZQ_ENV_CONF_DIR"); else setenv("ZQ_ENV_CONF_DIR", conf_dir.c_str(), 1);
            if (cache.empty()) unsetenv("ZQ_CACHE"); else setenv("ZQ_CACHE", cache.c_str(), 1);
            unsetenv("ZQ_PROXY_FILE");
            if (chdir(cwd_.c_str()) != 0) out += "chdir failed\n";
            out += "init=" + std::to_string(conf_client_init()) + "\n";
            char path[4096];
            out += "path=" + std::string(conf_client_path(path, sizeof(path))) + "\n";
            out += "proxy_file=" + env_or("ZQ_PROXY_FILE") + "\n";
            out += "cache=" + env_or("ZQ_CACHE") + "\n";
            fn(out);
        });
    }
    std::string root_, conf_dir_, cwd_;
};

// One resolution: the result code, then the text or the error message.
std::string resolve(const char* name) {
    char out[URL_BUF_SIZE];
    errp e{};
    const int32_t rc = conf_client_path_resolve(name, out, &e);
    return std::to_string(rc) + " " + (rc == 0 ? std::string(out) : std::string(errp2str(&e)));
}

struct resolve_case {
    const char* name;
    const char* device;
    const char* want;  // "rc text"
};

const std::vector<resolve_case>& resolve_cases() {
    static const std::vector<resolve_case> c = {
        {"ipv6_tls_default_port", "///v6/disk.zqz", "0 zqps://u:p@[fe80::1]/disk.zqz"},
        {"query_moves_onto_the_url", "///plain/f.img?read_timeout=9", "0 zqp://alice:s3cr:et!@host.example:7000/f.img?proxy=corp&read_timeout=9"},
        {"tls_with_port_and_user", "///tls/a/b", "0 zqps://bob@127.0.0.1:9443/a/b"},
        {"ipv6_with_port", "///v6port/x", "0 zqp://[::1]:8080/x"},
        {"default_port_word_dropped", "///nouser/x", "0 zqp://srv/x"},
        {"loc_session_gives_the_path", "///local/tmp/f", "0 /tmp/f"},
        {"loc_session_keeps_query", "///local/tmp/f?sector_size=4096", "0 /tmp/f?sector_size=4096"},
        {"net_session", "///netz/x", "0 net://netz/x"},
        {"plain_name_normalised", " \"C:\\dir\\f\" ", "0 C:/dir/f"},
        {"url_unchanged", "zqp://h/x?a=1", "0 zqp://h/x?a=1"},
        {"unknown_protocol", "///ftp/x", "-1 Unsupported protocol [ftp]"},
        {"missing_session", "///nosuch/x", "-1 'nosuch' does not exist"},
        {"no_ip", "///noip/x", "-1 Failed to get ip"},
        {"empty_ip", "///emptyip/x", "-2 session [emptyip]: ip must be"},
        {"ip_with_slash", "///ip_slash/x", "-2 session [ip_slash]: ip must be"},
        {"ip_with_bracket", "///ip_bracket/x", "-2 session [ip_bracket]: ip must be"},
        {"ip_with_blank", "///ip_blank/x", "-2 session [ip_blank]: ip must be"},
        {"ip_with_at", "///ip_at/x", "-2 session [ip_at]: ip must be"},
        {"use_ssl_word", "///ssl_word/x", "-2 session [ssl_word]: use_ssl must be an integer"},
        {"port_zero", "///port_zero/x", "-2 session [port_zero]: port must be 1-65535 or ZQP_DEF_PORT"},
        {"port_too_big", "///port_big/x", "-2 session [port_big]: port must be"},
        {"port_word_of_other_scheme", "///port_word/x", "-2 session [port_word]: port must be 1-65535 or ZQPS_DEF_PORT"},
        {"port_text", "///port_text/x", "-2 session [port_text]: port must be"},
        {"port_too_long", "///port_long/x", "-2 session [port_long]: port is too long"},
        {"user_with_colon", "///user_colon/x", "-2 session [user_colon]: user must not hold"},
        {"user_with_slash", "///user_slash/x", "-2 session [user_slash]: user must not hold"},
        {"pwd_with_at", "///pwd_at/x", "-2 session [pwd_at]: pwd must not hold"},
        {"pwd_with_hash", "///pwd_hash/x", "-2 session [pwd_hash]: pwd must not hold"},
        {"pwd_too_long", "///pwd_long/x", "-2 session [pwd_long]: pwd is too long"},
        {"no_path", "///plain", "-2 device name [///plain] names no path"},
        {"root_path_only", "///plain/", "-2 device name [///plain] names no path"},
        {"root_path_with_query", "///plain//?a=1", "-2 device name [///plain] names no path"},
    };
    return c;
}

TEST_F(Client, SessionsResolveOrFailWithTheirKey) {
    write_file(conf_dir_ + "/zq_client.ini", k_sessions);
    const std::string out = scenario(conf_dir_, "", [](std::string& o) {
        for (const auto& c : resolve_cases()) o += std::string(c.name) + "\t" + resolve(c.device) + "\n";
        // A session name longer than its field.
        o += "long_name\t" + resolve(("///" + std::string(300, 'n') + "/x").c_str()) + "\n";
        // A name that does not fit is refused, never cut.
        o += "huge\t" + resolve(("///plain/" + std::string(9000, 'f')).c_str()) + "\n";
        o += "huge_after\t" + resolve(("///plain/" + std::string(8150, 'f')).c_str()).substr(0, 30) + "\n";
        char ca[4096];
        o += "ca\t" + std::to_string(conf_client_ca_file(ca, sizeof(ca))) + " " + ca + "\n";
    });
    std::map<std::string, std::string> got;
    std::istringstream in(out.substr(0, out.find("--log--")));
    std::string line;
    while (std::getline(in, line)) {
        const size_t t = line.find('\t');
        if (t != std::string::npos) got[line.substr(0, t)] = line.substr(t + 1);
    }
    EXPECT_NE(out.find("init=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("proxy_file=" + conf_dir_ + "/zq_proxy.ini\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cache=/tmp/zq_cache_dir/\n"), std::string::npos) << out;
    for (const auto& c : resolve_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(got[c.name].substr(0, strlen(c.want)), c.want);
    }
    EXPECT_EQ(got["long_name"].substr(0, 25), "-2 session name too long ");
    EXPECT_EQ(got["huge"], "-2 device name too long");
    EXPECT_EQ(got["huge_after"].substr(0, 23), "-2 device name too long");
    EXPECT_EQ(got["ca"], "0 " + conf_dir_ + "/certs/ca.pem");
    // Neither a message nor a log line shows a password.
    for (const char* secret : {"s3cr", "hidden-pass", "top@secret", "top#secret", "PPPP"}) {
        for (const auto& [k, v] : got)
            if (k != "query_moves_onto_the_url") {
                EXPECT_EQ(v.find(secret), std::string::npos) << k;
            }
        EXPECT_EQ(log_part(out).find(secret), std::string::npos) << secret;
    }

    // Each URL names the section's host, port, user and password for an outside URL parser.
    std::string py = "import sys, urllib.parse\nfor line in sys.stdin.read().splitlines():\n"
                     "    u = urllib.parse.urlsplit(line)\n"
                     "    print(u.scheme, u.hostname, u.port, u.username, u.password, u.path, u.query, sep='|')\n";
    write_file(root_ + "/p.py", py);
    std::string urls;
    for (const char* k : {"ipv6_tls_default_port", "query_moves_onto_the_url", "tls_with_port_and_user", "ipv6_with_port"})
        urls += got[k].substr(2) + "\n";
    write_file(root_ + "/urls.txt", urls);
    FILE* p = popen(("python3 " + root_ + "/p.py < " + root_ + "/urls.txt").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string parsed;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) parsed.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(parsed,
              "zqps|fe80::1|None|u|p|/disk.zqz|\n"
              "zqp|host.example|7000|alice|s3cr:et!|/f.img|proxy=corp&read_timeout=9\n"
              "zqps|127.0.0.1|9443|bob|None|/a/b|\n"
              "zqp|::1|8080|None|None|/x|\n");
}

TEST_F(Client, TimeoutsAreAddedOnlyWhereMissing) {
    write_file(conf_dir_ + "/zq_client.ini", k_sessions);
    auto timeouts = [](std::string& o) {
        for (const char* name : {"///plain/f?read_timeout=9", "/tmp/local.img", "/tmp/q?connect_timeout=1&x=2"}) {
            char url[URL_BUF_SIZE];
            errp e{};
            if (conf_client_path_resolve(name, url, &e) != 0) {
                o += "resolve failed\n";
                continue;
            }
            const int32_t rc = conf_client_set_timeouts(url);
            char shown[URL_BUF_SIZE];
            o += std::to_string(rc) + " " + url_safe_hide_fmt(url, shown) + "\n";
        }
        char big[URL_BUF_SIZE];
        memset(big, 'a', sizeof(big) - 20);
        big[sizeof(big) - 20] = '\0';
        const std::string before = big;
        o += "big=" + std::to_string(conf_client_set_timeouts(big)) + (before == big ? " unchanged" : " changed") + "\n";
    };
    const std::string out = scenario(conf_dir_, "", timeouts);
    EXPECT_NE(out.find("0 zqp://user:pwd@host:port/f?proxy=corp&read_timeout=9&connect_timeout=3&write_timeout=5\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("0 /tmp/local.img?connect_timeout=3&read_timeout=4&write_timeout=5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0 /tmp/q?connect_timeout=1&x=2&read_timeout=4&write_timeout=5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("big=-1 unchanged\n"), std::string::npos) << out;
    // Without a file: the defaults, and session names fail.
    const std::string none = scenario("", "", [&](std::string& o) {
        timeouts(o);
        o += "session " + resolve("///plain/x") + "\n";
        o += "plain " + resolve("/dev/null") + "\n";
    });
    EXPECT_NE(none.find("init=-1\n"), std::string::npos) << none;
    EXPECT_NE(none.find("path=\n"), std::string::npos) << none;
    EXPECT_NE(none.find("proxy_file=(unset)\n"), std::string::npos) << none;
    EXPECT_NE(none.find("0 /tmp/local.img?connect_timeout=6&read_timeout=15&write_timeout=8\n"), std::string::npos) << none;
    EXPECT_NE(none.find("session -1 conf_load [] failed\n"), std::string::npos) << none;
    EXPECT_NE(none.find("plain 0 /dev/null\n"), std::string::npos) << none;
}

TEST_F(Client, CacheEnvironmentWinsAndEditsCountAtTheNextOpen) {
    write_file(conf_dir_ + "/zq_client.ini", k_sessions);
    const std::string path = conf_dir_ + "/zq_client.ini";
    const std::string out = scenario(conf_dir_, "/env/cache", [&](std::string& o) {
        o += "first " + resolve("///v6port/x") + "\n";
        std::string text = k_sessions;
        text.replace(text.find("port = 8080"), 11, "port = 8181");
        write_file(path, text);
        o += "second " + resolve("///v6port/x") + "\n";
    });
    EXPECT_NE(out.find("cache=/env/cache\n"), std::string::npos) << out;
    EXPECT_NE(out.find("first 0 zqp://[::1]:8080/x\n"), std::string::npos) << out;
    EXPECT_NE(out.find("second 0 zqp://[::1]:8181/x\n"), std::string::npos) << out;
}

TEST_F(Client, SearchOrderAndRefusedCandidates) {
    const std::string in_conf = conf_dir_ + "/zq_client.ini";
    const std::string in_cwd = cwd_ + "/zq_client.ini";
    write_file(in_cwd, "[session/s]\nprot = loc\n[conf]\nca_file = /abs/ca.pem\n");
    struct order_case {
        const char* name;
        mode_t mode;       // of the file in ZQ_ENV_CONF_DIR (0: none there)
        uid_t owner;       // its owner
        const char* want;  // which file is used
        const char* warning;
    };
    const std::vector<order_case> cases = {
        {"env_dir_first", 0600, 0, "conf", nullptr},
        {"current_directory_next", 0, 0, "cwd", nullptr},
        {"group_writable_skipped", 0620, 0, "cwd", "ignored: writable by group or others"},
        {"other_writable_skipped", 0602, 0, "cwd", "ignored: writable by group or others"},
        {"foreign_owner_skipped", 0600, 65534, "cwd", "ignored: owned by user 65534"},
        {"readable_by_others_used_with_warning", 0644, 0, "conf", "readable by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(in_conf.c_str());
        if (c.mode != 0) {
            write_file(in_conf, "[session/s]\nprot = net\n", c.mode);
            ASSERT_EQ(chown(in_conf.c_str(), c.owner == 0 ? geteuid() : c.owner, static_cast<gid_t>(-1)), 0);
        }
        const std::string out = scenario(conf_dir_, "", [](std::string& o) {
            o += "got " + resolve("///s/x") + "\n";
            char ca[4096];
            o += "ca " + std::to_string(conf_client_ca_file(ca, sizeof(ca))) + " " + ca + "\n";
        });
        const bool from_conf = std::string(c.want) == "conf";
        EXPECT_NE(out.find("path=" + (from_conf ? in_conf : in_cwd) + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find(from_conf ? "got 0 net://s/x\n" : "got 0 /x\n"), std::string::npos) << out;
        EXPECT_NE(out.find(from_conf ? "ca -1 \n" : "ca 0 /abs/ca.pem\n"), std::string::npos) << out;
        const std::string log = log_part(out);
        if (c.warning != nullptr) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("ignored"), std::string::npos) << log;
            EXPECT_EQ(log.find("readable by"), std::string::npos) << log;
        }
    }
    // A directory of that name is no candidate.
    unlink(in_conf.c_str());
    ASSERT_EQ(mkdir(in_conf.c_str(), 0700), 0);
    const std::string out = scenario(conf_dir_, "", [](std::string&) {});
    EXPECT_NE(out.find("path=" + in_cwd + "\n"), std::string::npos) << out;
}

}  // namespace
