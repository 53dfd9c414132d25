#include "support/small_fs.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace qz::test {
namespace {

// Moves the process into a mount namespace of its own, once, with every
// mount private so that nothing mounted here propagates back.
std::string own_mount_namespace() {
    static const std::string failure = []() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("making mounts private: ") + std::strerror(errno);
        }
        return {};
    }();
    return failure;
}

}  // namespace

SmallFileSystem::SmallFileSystem(std::size_t bytes) {
    failure_ = own_mount_namespace();
    if (!failure_.empty()) return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID, options.c_str()) != 0) {
        failure_ = std::string("mount tmpfs: ") + std::strerror(errno);
    }
}

SmallFileSystem::~SmallFileSystem() {
    if (failure_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace qz::test
