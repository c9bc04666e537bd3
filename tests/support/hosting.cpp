#include "tests/support/hosting.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qvtest {

namespace {

void set(const std::string &path, mode_t mode, uid_t uid, gid_t gid) {
    if (chmod(path.c_str(), mode) != 0 || lchown(path.c_str(), uid, gid) != 0) {
        throw std::runtime_error("cannot set up " + path + ": " + strerror(errno));
    }
}

}  // namespace

std::string HostingUser::write(const std::string &name, const std::string &content) const {
    std::string dir = home + "/quorvane";
    for (size_t start = 0, slash; (slash = name.find('/', start)) != std::string::npos;
         start = slash + 1) {
        dir += "/" + name.substr(start, slash - start);
        if (mkdir(dir.c_str(), 0755) == 0) set(dir, 0755, uid, gid);
    }
    const std::string full = path(name);
    write_file(full, content, 0644);
    set(full, 0644, uid, gid);
    return full;
}

HostingUser make_hosting_user(const TempRoot &root, const std::string &name, uid_t uid,
                              mode_t home_mode) {
    root.open_up();
    HostingUser user;
    user.uid = uid;
    const struct passwd *account = getpwuid(uid);
    user.gid = account != nullptr ? account->pw_gid : static_cast<gid_t>(uid);
    user.home = root.mkdirs("/home/" + name);
    root.mkdirs("/home/" + name + "/quorvane/control");
    root.mkdirs("/home/" + name + "/quorvane/logs");
    set(user.home, home_mode, uid, user.gid);
    set(user.path(""), 0755, uid, user.gid);
    set(user.path("control"), 0755, uid, user.gid);
    const struct passwd *service = getpwnam("quorvane");
    set(user.path("logs"), 0770, uid, service != nullptr ? service->pw_gid : user.gid);
    return user;
}

}  // namespace qvtest
